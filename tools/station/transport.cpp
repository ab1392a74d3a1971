#include "tools/station/transport.h"

#include "tools/station/listen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tvk::tool {

namespace {

speed_t speed_of(int baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    default: return B9600;
    }
}

// A descriptor the stations read and write directly (a pty master or a serial device).
class fd_transport : public transport {
public:
    fd_transport(int fd, int keep, std::string path) : fd_(fd), keep_(keep), path_(std::move(path)) {}
    ~fd_transport() override {
        close(fd_);
        if (keep_ >= 0) close(keep_);
    }
    std::string host_path() const override { return path_; }
    int wait_fd() const override { return fd_; }
    long read(uint8_t *buf, size_t n) override { return static_cast<long>(::read(fd_, buf, n)); }
    void write_all(const std::vector<uint8_t> &data) override {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(fd_, data.data() + off, data.size() - off);
            if (n > 0) {
                off += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 50);
            } else {
                return;  // the host side is gone
            }
        }
    }
    // No host on the slave side (a device without carrier): wait a little.
    void on_hangup() override { usleep(10000); }
    // A host that held the line in exclusive mode and died leaves the mode
    // set, because the slave end held here keeps the terminal from its last
    // close (which clears it on a real port): any other user is then refused
    // for good. A live host holds its lock on the device too, so exclusive
    // mode without that lock is left over, and is cleared.
    void on_idle() override {
#if defined(TIOCGEXCL)
        int exclusive = 0;
        if (keep_ < 0 || ioctl(keep_, TIOCGEXCL, &exclusive) != 0 || !exclusive) return;
        if (flock(keep_, LOCK_EX | LOCK_NB) != 0) return;  // a host has the line
        ioctl(keep_, TIOCNXCL);
        flock(keep_, LOCK_UN);
#endif
    }

private:
    int fd_;
    int keep_;  // pty slave held open so the master never sees a hang-up
    std::string path_;
};

std::unique_ptr<transport> open_device(const station_options &o) {
    int fd = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("cannot open " + o.device + ": " + strerror(errno));
    auto t = std::make_unique<fd_transport>(fd, -1, o.device);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) throw std::runtime_error(o.device + " is not a serial device");
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    cfsetispeed(&tio, speed_of(o.baud));
    cfsetospeed(&tio, speed_of(o.baud));
    if (tcsetattr(fd, TCSANOW, &tio) != 0) throw std::runtime_error("cannot configure " + o.device);
    return t;
}

std::unique_ptr<transport> open_pty() {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0)
        throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + strerror(errno));
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    int keep = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (keep >= 0 && tcgetattr(keep, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(keep, TCSANOW, &t);
    }
    return std::make_unique<fd_transport>(fd, keep, name);
}

}  // namespace

std::unique_ptr<transport> open_transport(const station_options &o) {
    if (!o.listen.empty()) return open_listener(o.listen);
    if (!o.device.empty()) return open_device(o);
    return open_pty();
}

}  // namespace tvk::tool
