// The port on Linux: com1..com4 are /dev/ttyS0..3, any other path is the device itself.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tarvik32.h"
#include "tools/common/usage.h"
#include "tools/tarvik/help.h"
#include "tools/tarvik/platform.h"

namespace tvk::tool {

namespace {

bool is_network_line(const std::string &port) {
    return port.compare(0, 6, "tcp://") == 0 || port.compare(0, 10, "rfc2217://") == 0;
}

bool com_index(const std::string &port, int &index) {
    if (port.size() != 4 || strncasecmp(port.c_str(), "com", 3) != 0 || port[3] < '1' || port[3] > '4') return false;
    index = port[3] - '1';
    return true;
}

}  // namespace

const char *port_help_lines() {
    return "  --port P           com1..com4 (default com1, or $TARVIK_PORT),\n"
           "                     or a device path such as /dev/ttyUSB0 or /dev/pts/3;\n"
           "                     com1..com4 open /dev/ttyS0../dev/ttyS3; a line on the\n"
           "                     network: tcp://HOST:PORT or rfc2217://HOST:PORT (or a\n"
           "                     symbolic link to one)\n";
}

port_info resolve_port(const std::string &port) {
    port_info p;
    if (com_index(port, p.index)) {
        p.device = "/dev/ttyS" + std::string(1, static_cast<char>('0' + p.index));
        return p;
    }
    // A link to a network line (what tarvik-station --listen --link makes):
    // the line it names.
    char target[256] = {0};
    const ssize_t n = readlink(port.c_str(), target, sizeof target - 1);
    if (n > 0 && is_network_line(std::string(target, static_cast<size_t>(n)))) {
        p.device = std::string(target, static_cast<size_t>(n));
        p.by_path = true;
        p.network = true;
        return p;
    }
    // A path with a '/', a network line (tcp://, rfc2217://), or a bare name
    // that exists here: the library opens it as it is.
    struct stat st {};
    if (port.find('/') != std::string::npos || stat(port.c_str(), &st) == 0) {
        if (port.size() >= 256) usage_fail("--port: device path too long");
        p.index = 0;
        p.device = port;
        p.by_path = true;
        p.network = is_network_line(port);
        return p;
    }
    usage_fail("--port: '%s' is not com1..com4 or a device path", port.c_str());
}

void select_device(const port_info &p) {
    if (p.by_path && tvk_setportdev(0, p.device.c_str()) != 0)
        usage_fail("--port: the library refuses the device path '%s'", p.device.c_str());
}

// Why a network line did not open: the library leaves the cause in errno.
std::string network_failure(int why) {
    switch (why) {
    case ECONNREFUSED:
        return "the connection was refused (nothing listens there, or a line server that takes one host at a time "
               "is busy with another)";
    case ETIMEDOUT: return "no answer from that address";
    case ENXIO: return "the host name does not resolve";
    case EPROTONOSUPPORT: return "the server does not speak RFC 2217 (no COM-PORT-OPTION)";
    case EINVAL: return "the server did not take the line settings";
    case EDESTADDRREQ: return "not tcp://HOST:PORT or rfc2217://HOST:PORT (port 1..65535)";
    case ECONNRESET:
        return "the connection dropped while the line was set up (a line server busy with another host may turn a "
               "second one away so)";
    default: return strerror(why);
    }
}

namespace {

// One wording for a port another program holds, whoever asks: a user is
// refused by its exclusive mode (EBUSY), root by the holder's lock.
std::string busy(const port_info &p) {
    return "cannot open " + p.device + ": " + strerror(EBUSY) + " (another program has the port open)";
}

bool process_has_group(gid_t g) {
    if (getegid() == g) return true;
    const int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
    if (n > 0 && getgroups(n, groups.data()) == n)
        for (gid_t x : groups)
            if (x == g) return true;
    return false;
}

// Why this user may not open the device, and how it can: most serial
// devices let their group in (dialout on Debian), so the user joins it.
std::string permission_hint(const struct stat &st) {
    const struct group *gr = getgrgid(st.st_gid);
    const std::string group = gr ? gr->gr_name : std::to_string(st.st_gid);
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return "the device's permissions let only its owner open it";
    if (process_has_group(st.st_gid)) return {};
    const struct passwd *pw = getpwuid(geteuid());
    const std::string user = pw ? pw->pw_name : "$USER";
    bool listed = false;
    for (char **m = gr ? gr->gr_mem : nullptr; m && *m; ++m) listed |= user == *m;
    if (listed)
        return "the device belongs to group '" + group + "'; " + user +
               " is in it, but this login session started before: log in again (or run 'newgrp " + group + "')";
    return "the device belongs to group '" + group + "'; add " + user + " to it with 'sudo usermod -aG " + group +
           " " + user + "', then log in again";
}

}  // namespace

std::string open_failure_reason(const options &o, const port_info &p) {
    const int why = errno;  // as tvk_open left it
    if (is_network_line(p.device)) return "cannot open " + p.device + ": " + network_failure(why);
    struct stat st {};
    if (stat(p.device.c_str(), &st) != 0) return "cannot open " + p.device + ": " + strerror(errno);
    int fd = open(p.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        if (e == EBUSY) return busy(p);
        std::string s = "cannot open " + p.device + ": " + strerror(e);
        if (e == EACCES || e == EPERM)
            if (std::string hint = permission_hint(st); !hint.empty()) s += " (" + hint + ")";
        return s;
    }
    // Root opens past another holder's exclusive mode; the holder's lock on
    // the device still tells that the port is taken.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    bool tty = isatty(fd) != 0;
    close(fd);
    if (held) return busy(p);
    // Pseudo-terminal slaves: /dev/pts/N, character major 136..143.
    unsigned major_no = static_cast<unsigned>(st.st_rdev >> 8) & 0xFFFu;
    bool pty = strncmp(p.device.c_str(), "/dev/pts/", 9) == 0 ||
               (S_ISCHR(st.st_mode) && major_no >= 136 && major_no <= 143);
    if (pty && (o.data_bits != 8 || o.parity != 0))
        return "cannot configure " + p.device +
               ": a pseudo-terminal takes only 8 data bits and no parity (use --data-bits 8 --parity none)";
    if (!tty) return "cannot open " + p.device + ": not a serial device";
    return "cannot configure " + p.device + ": the line settings cannot be applied";
}

}  // namespace tvk::tool
