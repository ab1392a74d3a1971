// tarvik-station: emulated stations on one serial line, for testing a host.
//
// Runs the station emulator core on a pseudo-terminal (or a real serial
// device): the host opens the slave side as its COM port. Files in a
// station's serve directory are handed to a file receive; what the host sends
// is stored, and a .MOT stream is decoded back into a memory image.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/station.h"
#include "emulator/srecord_decode.h"

using namespace tvk::emu;

namespace {

const char *const HELP =
    "usage: tarvik-station [OPTIONS] --station DESC [--station DESC ...]\n"
    "\n"
    "Emulates stations on one serial line. By default it creates a\n"
    "pseudo-terminal and prints the device path a host should open as its\n"
    "port (tarvik --port PATH ...); --link makes a symlink to it.\n"
    "\n"
    "stations:\n"
    "  --station DESC   ID[,form=21|22][,status=N][,kind=N][,serve=DIR][,store=DIR]\n"
    "                   [,files=N][,bytes=N][,flag20][,delay=MS][,block=N]\n"
    "                   [,timeout=MS][,retries=N]\n"
    "      ID           1..6 characters\n"
    "      form         poll reply: 21 (status, kind, file count, total bytes;\n"
    "                   default) or 22 (short: status and kind)\n"
    "      serve=DIR    files handed to a file receive, in name order (8.3\n"
    "                   names; others are skipped with a warning)\n"
    "      store=DIR    where files sent to the station are written (default\n"
    "                   STORE/ID with --store, else not written)\n"
    "      files, bytes file count and total announced in the poll reply\n"
    "                   (default: those of the served files)\n"
    "      delay=MS     answer delay after the host's last byte (default 5)\n"
    "      block=N      data bytes per block served (default 2048)\n"
    "      timeout=MS   the station's own reply timeout (default 1000)\n"
    "  --config FILE    more options, one per line as NAME VALUE without the\n"
    "                   dashes (station ST01,serve=files); # starts a comment\n"
    "  --store DIR      default store root (DIR/ID per station)\n"
    "\n"
    "line:\n"
    "  --link PATH      symlink PATH to the pseudo-terminal (removed at exit)\n"
    "  --device PATH    use this serial device instead of a pseudo-terminal\n"
    "  --baud B         speed of --device (default 9600), 8N1\n"
    "\n"
    "faults:\n"
    "  --seed N         seed of every random draw (default 1)\n"
    "  --corrupt-rate R probability that a byte a station sends is damaged\n"
    "  --drop-rate R    probability that a byte a station sends is lost\n"
    "  --host-corrupt-rate R, --host-drop-rate R   the same for the host's bytes\n"
    "  --fault-rate R   probability that an answer carries a protocol fault\n"
    "                   (silence, EOT, NAK, damaged frame, ENQ, repeat)\n"
    "  --fault KIND@POINT[,nth=N][,count=N][,station=ID][,exchange=N][,file=N][,block=N]\n"
    "                   a fault at a chosen point; KIND: silence, eot, nak,\n"
    "                   corrupt, enq, drop, repeat, abort; POINT: any,\n"
    "                   poll_reply, disconnect_ack, request_ack, header_ack,\n"
    "                   block_ack, header, block, end_eot, enq_timeout,\n"
    "                   repeat_answer (nth: first occurrence struck, 1-based;\n"
    "                   count: how many, 0 = all from there)\n"
    "\n"
    "output and exit:\n"
    "  --trace          print every unit on the line, both directions, decoded\n"
    "  --trace-file F   write the trace to F instead of stderr\n"
    "  --summary FILE   write a JSON summary at exit\n"
    "  --quiet          only errors\n"
    "  --exit-after-disconnect   exit once every station was disconnected\n"
    "                   (one by one, or all at once by the broadcast)\n"
    "  --once           same as --exit-after-disconnect\n"
    "  --timeout S      exit after S seconds in any case (exit code 3)\n"
    "  -h, --help\n"
    "\n"
    "exit codes: 0 clean exit (signal or --exit-after-disconnect), 2 usage\n"
    "error, 1 the line could not be set up, 3 --timeout reached.\n";

struct usage_error {
    std::string message;
};

[[noreturn]] void usage_fail(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    throw usage_error{buf};
}

struct station_spec {
    station_config cfg;
    std::string serve, store;
};

struct fault_spec {
    fault_rule rule;
    std::string station;  // empty: every station
};

struct options {
    std::vector<station_spec> stations;
    std::vector<fault_spec> faults;
    std::string store_root, link, device, trace_file, summary;
    int baud = 9600;
    uint64_t seed = 1;
    double corrupt = 0, drop = 0, host_corrupt = 0, host_drop = 0, fault_rate = 0;
    damage_params damage, host_damage;
    bool trace = false, quiet = false, exit_after_disconnect = false;
    double timeout_s = 0;
};

long long number(const std::string &what, const std::string &v, long long lo, long long hi) {
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end || errno || n < lo || n > hi)
        usage_fail("%s: '%s' is not a number in %lld..%lld", what.c_str(), v.c_str(), lo, hi);
    return n;
}

double rate(const std::string &what, const std::string &v) {
    char *end = nullptr;
    double r = strtod(v.c_str(), &end);
    if (v.empty() || *end || !(r >= 0.0 && r <= 1.0)) usage_fail("%s: '%s' is not a rate in 0..1", what.c_str(), v.c_str());
    return r;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

void check_id(const std::string &id, const char *what) {
    if (id.empty() || id.size() > 6) usage_fail("%s: '%s' is not a station ID (1 to 6 characters)", what, id.c_str());
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7F) usage_fail("%s: '%s' holds a character that is not printable ASCII", what, id.c_str());
}

station_spec parse_station(const std::string &text) {
    std::vector<std::string> parts = split(text, ',');
    station_spec s;
    s.cfg.id = parts.empty() ? "" : parts[0];
    check_id(s.cfg.id, "--station");
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string key = parts[i], value;
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        }
        std::string what = "--station " + s.cfg.id + " " + key;
        if (key == "form") {
            if (value == "21" || value == "0x21") s.cfg.form = reply_form::long21;
            else if (value == "22" || value == "0x22") s.cfg.form = reply_form::short22;
            else usage_fail("%s: '%s' is not 21 or 22", what.c_str(), value.c_str());
        } else if (key == "status") s.cfg.status = static_cast<uint8_t>(number(what, value, 0, 255));
        else if (key == "kind") s.cfg.kind = static_cast<uint8_t>(number(what, value, 0, 255));
        else if (key == "serve") s.serve = value;
        else if (key == "store") s.store = value;
        else if (key == "files") s.cfg.file_count = static_cast<int16_t>(number(what, value, -32768, 32767));
        else if (key == "bytes") s.cfg.total_bytes = static_cast<uint32_t>(number(what, value, 0, 0xFFFFFFFFLL));
        else if (key == "flag20" && eq == std::string::npos) s.cfg.flag20 = true;
        else if (key == "delay") s.cfg.response_delay_ms = static_cast<uint32_t>(number(what, value, 0, 10000));
        else if (key == "block") s.cfg.block_size = static_cast<size_t>(number(what, value, 0, 4190));
        else if (key == "timeout") s.cfg.reply_timeout_ms = static_cast<uint32_t>(number(what, value, 10, 60000));
        else if (key == "retries") s.cfg.retry_limit = static_cast<int>(number(what, value, 0, 99));
        else usage_fail("--station %s: unknown field '%s'", s.cfg.id.c_str(), parts[i].c_str());
        if (eq == std::string::npos && key != "flag20") usage_fail("%s needs a value (%s=...)", what.c_str(), key.c_str());
    }
    return s;
}

fault_spec parse_fault(const std::string &text) {
    std::vector<std::string> parts = split(text, ',');
    fault_spec f;
    std::string head = parts.empty() ? "" : parts[0];
    size_t at = head.find('@');
    std::string kind = head.substr(0, at), point = at == std::string::npos ? "any" : head.substr(at + 1);
    static const std::map<std::string, fault_kind> kinds = {
        {"silence", fault_kind::silent}, {"silent", fault_kind::silent}, {"eot", fault_kind::eot},
        {"nak", fault_kind::nak},        {"corrupt", fault_kind::corrupt}, {"enq", fault_kind::enq},
        {"drop", fault_kind::drop_line}, {"drop_line", fault_kind::drop_line}, {"repeat", fault_kind::repeat},
        {"abort", fault_kind::abort_file}, {"abort_file", fault_kind::abort_file}};
    auto k = kinds.find(kind);
    if (k == kinds.end()) usage_fail("--fault: unknown kind '%s'", kind.c_str());
    f.rule.kind = k->second;
    bool found = false;
    for (int p = 0; p <= static_cast<int>(fault_point::repeat_answer); ++p)
        if (point == point_name(static_cast<fault_point>(p))) {
            f.rule.point = static_cast<fault_point>(p);
            found = true;
        }
    if (!found) usage_fail("--fault: unknown point '%s'", point.c_str());
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        if (eq == std::string::npos) usage_fail("--fault: '%s' is not NAME=VALUE", parts[i].c_str());
        std::string key = parts[i].substr(0, eq), value = parts[i].substr(eq + 1);
        std::string what = "--fault " + key;
        if (key == "nth") f.rule.nth = static_cast<int>(number(what, value, 1, 1000000));
        else if (key == "count") f.rule.count = static_cast<int>(number(what, value, 0, 1000000));
        else if (key == "exchange") f.rule.exchange = static_cast<int>(number(what, value, 0, 1000000));
        else if (key == "file") f.rule.file = static_cast<int>(number(what, value, -1, 100000));
        else if (key == "block") f.rule.block = static_cast<int>(number(what, value, -1, 1000000));
        else if (key == "each") f.rule.each_exchange = number(what, value, 0, 1) != 0;
        else if (key == "station") {
            check_id(value, "--fault station");
            f.station = value;
        } else usage_fail("--fault: unknown field '%s'", key.c_str());
    }
    return f;
}

void apply(options &o, const std::string &name, const std::string &value, int depth);

void load_config(options &o, const std::string &path, int depth) {
    if (depth > 4) usage_fail("--config: nested too deep");
    std::ifstream in(path);
    if (!in) usage_fail("--config: cannot read '%s'", path.c_str());
    std::string line;
    while (std::getline(in, line)) {
        if (size_t h = line.find('#'); h != std::string::npos) line = line.substr(0, h);
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        line = line.substr(b);
        line.erase(line.find_last_not_of(" \t\r") + 1);
        size_t sp = line.find_first_of(" \t");
        std::string name = line.substr(0, sp);
        std::string value = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", sp));
        apply(o, name, value, depth + 1);
    }
}

bool is_flag(const std::string &name) {
    return name == "trace" || name == "quiet" || name == "exit-after-disconnect" || name == "once";
}

void apply(options &o, const std::string &name, const std::string &value, int depth) {
    if (name == "station") o.stations.push_back(parse_station(value));
    else if (name == "fault") o.faults.push_back(parse_fault(value));
    else if (name == "config") load_config(o, value, depth);
    else if (name == "store") o.store_root = value;
    else if (name == "link") o.link = value;
    else if (name == "device") o.device = value;
    else if (name == "baud") {
        o.baud = static_cast<int>(number("--baud", value, 1200, 19200));
        if (o.baud != 1200 && o.baud != 2400 && o.baud != 4800 && o.baud != 9600 && o.baud != 19200)
            usage_fail("--baud: '%s' is not 1200, 2400, 4800, 9600 or 19200", value.c_str());
    } else if (name == "seed") o.seed = static_cast<uint64_t>(number("--seed", value, 0, INT64_MAX));
    else if (name == "corrupt-rate") o.corrupt = rate("--corrupt-rate", value);
    else if (name == "drop-rate") o.drop = rate("--drop-rate", value);
    else if (name == "host-corrupt-rate") o.host_corrupt = rate("--host-corrupt-rate", value);
    else if (name == "host-drop-rate") o.host_drop = rate("--host-drop-rate", value);
    else if (name == "fault-rate") o.fault_rate = rate("--fault-rate", value);
    else if (name == "multibit-rate") o.damage.multibit_rate = rate("--multibit-rate", value);
    else if (name == "burst-rate") o.damage.burst_rate = rate("--burst-rate", value);
    else if (name == "burst-loss-rate") o.damage.burst_loss_rate = rate("--burst-loss-rate", value);
    else if (name == "host-multibit-rate") o.host_damage.multibit_rate = rate("--host-multibit-rate", value);
    else if (name == "host-burst-rate") o.host_damage.burst_rate = rate("--host-burst-rate", value);
    else if (name == "host-burst-loss-rate") o.host_damage.burst_loss_rate = rate("--host-burst-loss-rate", value);
    else if (name == "burst-max")
        o.damage.burst_max = o.host_damage.burst_max = static_cast<size_t>(number("--burst-max", value, 1, 4200));
    else if (name == "trace-file") {
        o.trace = true;
        o.trace_file = value;
    } else if (name == "summary") o.summary = value;
    else if (name == "timeout") {
        char *end = nullptr;
        o.timeout_s = strtod(value.c_str(), &end);
        if (value.empty() || *end || o.timeout_s <= 0) usage_fail("--timeout: '%s' is not a number of seconds", value.c_str());
    } else if (name == "trace") o.trace = true;
    else if (name == "quiet") o.quiet = true;
    else if (name == "exit-after-disconnect" || name == "once") o.exit_after_disconnect = true;
    else usage_fail("unknown option '--%s'", name.c_str());
}

options parse(int argc, char **argv, bool &help) {
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            help = true;
            continue;
        }
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) usage_fail("unexpected argument '%s'", a.c_str());
        std::string name = a.substr(2), value;
        bool has = false;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has = true;
        }
        if (is_flag(name)) {
            if (has) usage_fail("--%s takes no value", name.c_str());
        } else if (!has) {
            if (i + 1 >= argc) usage_fail("--%s needs a value", name.c_str());
            value = argv[++i];
        }
        apply(o, name, value, 0);
    }
    if (!help && o.stations.empty()) usage_fail("no --station given");
    std::set<std::string> ids;
    for (const station_spec &s : o.stations)
        if (!ids.insert(s.cfg.id).second) usage_fail("--station: '%s' given twice", s.cfg.id.c_str());
    for (const fault_spec &f : o.faults)
        if (!f.station.empty() && !ids.count(f.station)) usage_fail("--fault: no station '%s'", f.station.c_str());
    return o;
}

// ---- files ----------------------------------------------------------------

bool is_8_3(const std::string &name) {
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || base.find('.') != std::string::npos) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

bool read_file(const std::string &path, bytes &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string &path, const void *data, size_t n) {
    std::string tmp = path + ".part";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
    out.close();
    if (!out) return false;
    return rename(tmp.c_str(), path.c_str()) == 0;
}

bool make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
        }
    return true;
}

std::vector<served_file> load_served(const std::string &dir) {
    std::vector<served_file> files;
    DIR *d = opendir(dir.c_str());
    if (!d) throw usage_error{"serve=" + dir + ": " + strerror(errno)};
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (stat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!is_8_3(n)) {
            fprintf(stderr, "tarvik-station: %s/%s is not an 8.3 name; not served\n", dir.c_str(), n.c_str());
            continue;
        }
        names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        served_file f;
        f.name = n;
        if (!read_file(dir + "/" + n, f.data)) throw usage_error{"cannot read " + dir + "/" + n};
        files.push_back(std::move(f));
    }
    return files;
}

// ---- clock and signals -------------------------------------------------------

uint64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;

void on_signal(int sig) {
    g_signalled = sig;
    char c = 1;
    ssize_t r = write(g_signal_pipe[1], &c, 1);
    (void)r;
}

// ---- trace ---------------------------------------------------------------------

uint32_t be_at(const bytes &m, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | (at + static_cast<size_t>(i) < m.size() ? m[at + static_cast<size_t>(i)] : 0);
    return v;
}

std::string id_at(const bytes &m, size_t at) {
    if (m.size() < at + ID_LEN) return "?";
    return id_text(&m[at]);
}

// One line per unit: direction, who, what, the fields of the message, BCC.
std::string decode_unit(const unit &u, bool from_host) {
    char buf[256];
    const bytes &m = u.message;
    switch (u.kind) {
    case unit_kind::poll: return "POLL " + id_at(m, 1) + " + DLE ENQ";
    case unit_kind::control: return std::string("DLE ") + control_name(u.control);
    case unit_kind::noise: {
        std::string s = "noise " + std::to_string(m.size()) + " bytes:";
        for (size_t i = 0; i < m.size() && i < 12; ++i) {
            snprintf(buf, sizeof buf, " %02X", m[i]);
            s += buf;
        }
        return s + (m.size() > 12 ? " ..." : "");
    }
    case unit_kind::frame: break;
    }
    std::string what;
    uint8_t type = u.type();
    switch (type) {
    case 0x21:
        if (from_host)
            snprintf(buf, sizeof buf, "send request to %s: %u files, %u bytes", id_at(m, 2).c_str(), be_at(m, 10, 2),
                     be_at(m, 12, 4));
        else
            snprintf(buf, sizeof buf, "poll reply 0x21: status %u, kind %u, %d files, %u bytes", be_at(m, 8, 1),
                     be_at(m, 9, 1), static_cast<int16_t>(be_at(m, 10, 2)), be_at(m, 12, 4));
        what = buf;
        break;
    case 0x22:
        snprintf(buf, sizeof buf, "poll reply 0x22: status %u, kind %u%s", be_at(m, 2, 1), be_at(m, 3, 1) & 0x0F,
                 (be_at(m, 3, 1) & 0x20) ? ", flag 0x20" : "");
        what = buf;
        break;
    case 0x23: what = "receive request to " + id_at(m, 2); break;
    case 0x24: {
        std::string field;
        for (size_t i = 2; i < 13 && i < m.size(); ++i) field += static_cast<char>(m[i]);
        std::string name = name_from_field(field);
        if (m.size() >= 17)
            snprintf(buf, sizeof buf, "file header %s, %u bytes", name.c_str(), be_at(m, 13, 4));
        else
            snprintf(buf, sizeof buf, "file header %s", name.c_str());
        what = buf;
        break;
    }
    case 0x25: {
        uint8_t mk = m.size() > 2 ? m[2] : 0;
        const char *mark = mk == MARK_LAST ? "last" : mk == MARK_ABORT ? "ABORT" : "next";
        snprintf(buf, sizeof buf, "data block, marker %s, %zu data bytes", mark, m.size() >= 3 ? m.size() - 3 : 0);
        what = buf;
        break;
    }
    case 0xF2: {
        std::string id = id_at(m, 2);
        what = id == "******" ? "disconnect ALL (******)" : "disconnect " + id;
        break;
    }
    default:
        snprintf(buf, sizeof buf, "type 0x%02X, %zu bytes", type, m.size());
        what = buf;
    }
    snprintf(buf, sizeof buf, "FRAME seq %3u  ", u.seq());
    return buf + what + (u.bcc_ok ? "  [BCC ok]" : "  [BCC BAD]");
}

// ---- the line ----------------------------------------------------------------------

speed_t speed_of(int baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 19200: return B19200;
    default: return B9600;
    }
}

struct line_fds {
    int fd = -1;        // what the station side reads and writes
    int keep = -1;      // pty slave held open so the master never sees a hang-up
    std::string path;   // what the host opens
};

line_fds open_line(const options &o) {
    line_fds l;
    if (!o.device.empty()) {
        l.fd = open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (l.fd < 0) throw std::runtime_error("cannot open " + o.device + ": " + strerror(errno));
        termios t{};
        if (tcgetattr(l.fd, &t) != 0) throw std::runtime_error(o.device + " is not a serial device");
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        t.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
        cfsetispeed(&t, speed_of(o.baud));
        cfsetospeed(&t, speed_of(o.baud));
        if (tcsetattr(l.fd, TCSANOW, &t) != 0) throw std::runtime_error("cannot configure " + o.device);
        l.path = o.device;
        return l;
    }
    l.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (l.fd < 0 || grantpt(l.fd) != 0 || unlockpt(l.fd) != 0)
        throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + strerror(errno));
    char name[128];
    if (ptsname_r(l.fd, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
    l.path = name;
    l.keep = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (l.keep >= 0 && tcgetattr(l.keep, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(l.keep, TCSANOW, &t);
    }
    return l;
}

void write_all(int fd, const bytes &data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
        } else {
            return;  // the host side is gone; what it misses is lost on a real line too
        }
    }
}

// ---- what the stations stored -------------------------------------------------------

struct station_run {
    std::string id;
    std::string store_dir;
    size_t written = 0;  // files of store.files already handled
    std::vector<std::string> lines;  // what was written, for the summary
};

std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// Contiguous address ranges [from, to) of a decoded image.
std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const srec_image &img) {
    std::vector<std::pair<uint32_t, uint32_t>> rs;
    for (const auto &[addr, b] : img.memory) {
        (void)b;
        if (!rs.empty() && rs.back().second == addr) ++rs.back().second;
        else rs.emplace_back(addr, addr + 1);
    }
    return rs;
}

// Motorola S-record text of the image: S0 with the name, S3 lines of up to
// 32 bytes, S7 with the end address.
std::string srec_text(const srec_image &img, const std::string &header) {
    std::string out;
    auto line = [&out](char type, uint32_t address, int addr_bytes, const uint8_t *data, size_t n) {
        uint8_t count = static_cast<uint8_t>(addr_bytes + n + 1);
        uint8_t sum = count;
        char b[8];
        out += 'S';
        out += type;
        snprintf(b, sizeof b, "%02X", count);
        out += b;
        for (int k = addr_bytes - 1; k >= 0; --k) {
            uint8_t v = static_cast<uint8_t>(address >> (8 * k));
            sum = static_cast<uint8_t>(sum + v);
            snprintf(b, sizeof b, "%02X", v);
            out += b;
        }
        for (size_t k = 0; k < n; ++k) {
            sum = static_cast<uint8_t>(sum + data[k]);
            snprintf(b, sizeof b, "%02X", data[k]);
            out += b;
        }
        snprintf(b, sizeof b, "%02X\n", static_cast<uint8_t>(~sum));
        out += b;
    };
    line('0', 0, 2, reinterpret_cast<const uint8_t *>(header.data()), std::min<size_t>(header.size(), 60));
    for (const auto &[from, to] : ranges_of(img)) {
        bytes data = img.read(from, to - from);
        for (size_t k = 0; k < data.size(); k += 32)
            line('3', from + static_cast<uint32_t>(k), 4, data.data() + k, std::min<size_t>(32, data.size() - k));
    }
    line('7', img.end_address, 4, nullptr, 0);
    return out;
}

// Writes a received file, and for a .MOT the decoded image next to it:
// NAME.MOT.img (bytes from the lowest address to the highest, gaps 0xFF),
// NAME.MOT.srec (S-record text) and NAME.MOT.txt (ranges and checks).
void store_file(station_run &r, const stored_file &f, bool quiet, FILE *log) {
    std::string path = r.store_dir + "/" + f.name;
    if (!write_file(path, f.data.data(), f.data.size())) {
        fprintf(stderr, "tarvik-station: %s: cannot write %s: %s\n", r.id.c_str(), path.c_str(), strerror(errno));
        return;
    }
    std::string line = f.name + " " + std::to_string(f.data.size()) + " bytes -> " + path;
    std::string ext = f.name.size() > 4 ? f.name.substr(f.name.size() - 4) : "";
    for (char &c : ext) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (ext == ".MOT") {
        srec_image img = decode_srecord_stream(f.data);
        uint32_t low = img.memory.empty() ? 0 : img.memory.begin()->first;
        uint32_t high = img.memory.empty() ? 0 : img.memory.rbegin()->first + 1;
        bytes flat = img.read(low, high - low);
        write_file(path + ".img", flat.data(), flat.size());
        std::string text = srec_text(img, f.name);
        write_file(path + ".srec", text.data(), text.size());
        std::string info = "file " + f.name + "\nrecords " + std::to_string(img.records.size()) + "\n";
        for (const auto &rg : ranges_of(img)) info += "range " + hex32(rg.first) + " " + hex32(rg.second) + "\n";
        info += "image " + path + ".img, " + std::to_string(flat.size()) + " bytes from " + hex32(low) + "\n";
        info += "bad_checksums " + std::to_string(img.bad_checksums) + "\n";
        info += std::string("end_record ") + (img.end_seen ? "yes" : "no") + "\n";
        info += std::string("end_checks ") + (img.end_check_ok ? "ok" : "MISMATCH") + " (computed sum " +
                hex32(img.running_sum) + " xor " + hex32(img.running_xor) + ", end record " + hex32(img.end_sum) +
                " " + hex32(img.end_xor) + ")\n";
        if (!img.error.empty()) info += "error " + img.error + "\n";
        write_file(path + ".txt", info.data(), info.size());
        line += "; image " + std::to_string(flat.size()) + " bytes at " + hex32(low) +
                (img.ok() ? ", checks ok" : ", CHECKS FAILED");
    }
    r.lines.push_back(line);
    if (!quiet) fprintf(log, "tarvik-station: %s stored %s\n", r.id.c_str(), line.c_str());
}

std::string json_str(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

int run(const options &o) {
    line_config lc;
    lc.noise.seed = o.seed;
    lc.noise.tx_corrupt_rate = o.corrupt;
    lc.noise.tx_loss_rate = o.drop;
    lc.noise.rx_corrupt_rate = o.host_corrupt;
    lc.noise.rx_loss_rate = o.host_drop;
    lc.damage.seed = o.seed;
    lc.damage.to_host.params = o.damage;
    lc.damage.to_station.params = o.host_damage;
    line_emulator line(lc);
    std::vector<station_run> runs;
    for (size_t i = 0; i < o.stations.size(); ++i) {
        station_spec s = o.stations[i];
        if (!s.serve.empty()) s.cfg.files = load_served(s.serve);
        for (const fault_spec &f : o.faults)
            if (f.station.empty() || f.station == s.cfg.id) s.cfg.faults.push_back(f.rule);
        s.cfg.random.seed = o.seed * 1000003u + i + 1;
        s.cfg.random.rate = o.fault_rate;
        station_run r;
        r.id = s.cfg.id;
        r.store_dir = !s.store.empty() ? s.store : !o.store_root.empty() ? o.store_root + "/" + s.cfg.id : "";
        if (!r.store_dir.empty() && !make_dirs(r.store_dir))
            throw std::runtime_error("cannot create " + r.store_dir + ": " + strerror(errno));
        line.add_station(std::move(s.cfg));
        runs.push_back(std::move(r));
    }

    FILE *log = stdout;
    FILE *trace = stderr;
    if (!o.trace_file.empty()) {
        trace = fopen(o.trace_file.c_str(), "w");
        if (!trace) throw std::runtime_error("cannot write " + o.trace_file);
        setvbuf(trace, nullptr, _IOLBF, 1 << 16);
    }
    const uint64_t t0 = mono_ms();
    if (o.trace) {
        line.set_trace([&](const trace_event &e) {
            bool host = e.dir == direction::host_to_station;
            std::string who = host ? "host   " : "";
            if (!host) {
                who = e.station >= 0 && static_cast<size_t>(e.station) < runs.size() ? runs[static_cast<size_t>(e.station)].id : "?";
                who.resize(7, ' ');
            }
            fprintf(trace, "%9.3f  %s%s  %s\n", e.u.at_ms / 1000.0, who.c_str(), host ? "->" : "<-",
                    decode_unit(e.u, host).c_str());
        });
    }

    line_fds lf = open_line(o);
    if (pipe(g_signal_pipe) != 0) throw std::runtime_error("pipe failed");
    fcntl(g_signal_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!o.link.empty()) {
        unlink(o.link.c_str());
        if (symlink(lf.path.c_str(), o.link.c_str()) != 0)
            throw std::runtime_error("cannot link " + o.link + ": " + strerror(errno));
    }
    if (!o.quiet) {
        fprintf(log, "tarvik-station: %zu station%s on %s", runs.size(), runs.size() == 1 ? "" : "s", lf.path.c_str());
        if (!o.link.empty()) fprintf(log, " (link %s)", o.link.c_str());
        fprintf(log, "\n");
        for (size_t i = 0; i < runs.size(); ++i) {
            const station_config &c = line.config(i);
            size_t total = 0;
            for (const served_file &f : c.files) total += f.data.size();
            fprintf(log, "  %-6s  reply 0x%s, status %u, kind %u, serves %zu file%s (%zu bytes)%s%s\n", c.id.c_str(),
                    c.form == reply_form::long21 ? "21" : "22", c.status, c.kind, c.files.size(),
                    c.files.size() == 1 ? "" : "s", total, runs[i].store_dir.empty() ? "" : ", stores into ",
                    runs[i].store_dir.c_str());
        }
        fprintf(log, "host: tarvik --port %s ...\n", o.link.empty() ? lf.path.c_str() : o.link.c_str());
        fflush(log);
    }

    std::vector<out_chunk> pending;  // answers not yet due on the line
    auto now32 = [&] { return static_cast<uint32_t>(mono_ms() - t0); };
    int exit_code = 0;
    bool ending = false;
    uint64_t end_at = 0;
    const uint64_t hard_end = o.timeout_s > 0 ? t0 + static_cast<uint64_t>(o.timeout_s * 1000) : 0;
    uint8_t buf[4096];
    while (true) {
        uint32_t now = now32();
        for (out_chunk &c : line.poll(now)) pending.push_back(std::move(c));
        std::stable_sort(pending.begin(), pending.end(),
                         [](const out_chunk &a, const out_chunk &b) { return static_cast<int32_t>(a.at_ms - b.at_ms) < 0; });
        while (!pending.empty() && static_cast<int32_t>(pending.front().at_ms - now) <= 0) {
            write_all(lf.fd, pending.front().data);
            pending.erase(pending.begin());
        }
        // Store what arrived whole.
        bool all_disconnected = !runs.empty();
        for (size_t i = 0; i < runs.size(); ++i) {
            const station_store &st = line.store(i);
            while (runs[i].written < st.files.size()) {
                const stored_file &f = st.files[runs[i].written];
                bool last = runs[i].written + 1 == st.files.size();
                if (!f.complete && !f.aborted && last) break;  // still arriving
                // A .MOT goes over converted, so its stream is shorter than the
                // length its header announced; every other file must match it.
                bool mot = f.name.size() > 4 && strcasecmp(f.name.c_str() + f.name.size() - 4, ".MOT") == 0;
                if (f.complete && !f.aborted && (f.length_matches() || mot)) {
                    if (!runs[i].store_dir.empty()) store_file(runs[i], f, o.quiet, log);
                } else if (!o.quiet) {
                    fprintf(log, "tarvik-station: %s: %s arrived incomplete (%zu of %u bytes%s); not stored\n",
                            runs[i].id.c_str(), f.name.c_str(), f.data.size(), f.declared_length,
                            f.aborted ? ", abandoned by the host" : "");
                }
                ++runs[i].written;
            }
            if (st.disconnects == 0 && st.broadcast_disconnects == 0) all_disconnected = false;
        }
        fflush(log);
        if (o.exit_after_disconnect && all_disconnected && !ending) {
            ending = true;
            end_at = mono_ms() + 100;  // let the last answers go out
        }
        if (ending && mono_ms() >= end_at && pending.empty()) break;
        if (g_signalled) break;
        if (hard_end && mono_ms() >= hard_end) {
            fprintf(stderr, "tarvik-station: --timeout reached\n");
            exit_code = 3;
            break;
        }

        int timeout = 200;
        now = now32();
        auto shorten = [&](uint32_t at) {
            int32_t d = static_cast<int32_t>(at - now);
            timeout = std::min(timeout, std::max(d, 0));
        };
        if (auto d = line.next_deadline()) shorten(*d);
        if (!pending.empty()) shorten(pending.front().at_ms);
        if (ending) timeout = std::min(timeout, 20);
        pollfd fds[2] = {{lf.fd, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
        int n = poll(fds, 2, timeout);
        if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + strerror(errno));
        if (n > 0 && (fds[0].revents & POLLIN)) {
            ssize_t got = read(lf.fd, buf, sizeof buf);
            if (got > 0) line.feed(now32(), buf, static_cast<size_t>(got));
        } else if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
            usleep(10000);  // no host on the slave side (a device without carrier): wait
        }
    }

    // Summary.
    if (!o.quiet) {
        fprintf(log, "tarvik-station: line closed%s\n", g_signalled ? " (signal)" : "");
        for (size_t i = 0; i < runs.size(); ++i) {
            const station_store &st = line.store(i);
            fprintf(log,
                    "  %-6s  polls answered %d, receives served %d, sends taken %d, files stored %zu, "
                    "disconnects %d (+%d to all), exchanges abandoned %d",
                    runs[i].id.c_str(), st.polls_answered, st.receives_served, st.sends_taken, runs[i].lines.size(),
                    st.disconnects, st.broadcast_disconnects, st.exchanges_abandoned);
            if (!st.faults_applied.empty()) fprintf(log, ", faults %zu", st.faults_applied.size());
            fprintf(log, "\n");
        }
    }
    if (!o.summary.empty()) {
        std::string js = "{\"device\":" + json_str(lf.path) + ",\"stations\":[";
        for (size_t i = 0; i < runs.size(); ++i) {
            const station_store &st = line.store(i);
            js += i ? "," : "";
            js += "{\"id\":" + json_str(runs[i].id) + ",\"polls_answered\":" + std::to_string(st.polls_answered) +
                  ",\"receives_served\":" + std::to_string(st.receives_served) +
                  ",\"sends_taken\":" + std::to_string(st.sends_taken) +
                  ",\"disconnects\":" + std::to_string(st.disconnects) +
                  ",\"broadcast_disconnects\":" + std::to_string(st.broadcast_disconnects) +
                  ",\"exchanges_abandoned\":" + std::to_string(st.exchanges_abandoned) + ",\"faults\":[";
            for (size_t k = 0; k < st.faults_applied.size(); ++k) js += (k ? "," : "") + json_str(st.faults_applied[k]);
            js += "],\"stored\":[";
            for (size_t k = 0; k < runs[i].lines.size(); ++k) js += (k ? "," : "") + json_str(runs[i].lines[k]);
            js += "],\"files\":[";
            for (size_t k = 0; k < st.files.size(); ++k) {
                const stored_file &f = st.files[k];
                js += (k ? "," : "") + std::string("{\"name\":") + json_str(f.name) +
                      ",\"bytes\":" + std::to_string(f.data.size()) + ",\"declared\":" + std::to_string(f.declared_length) +
                      ",\"whole\":" + (f.whole() ? "true" : "false") + ",\"aborted\":" + (f.aborted ? "true" : "false") + "}";
            }
            js += "]}";
        }
        js += "]}\n";
        write_file(o.summary, js.data(), js.size());
    }
    if (!o.link.empty()) unlink(o.link.c_str());
    if (trace != stderr) fclose(trace);
    close(lf.fd);
    if (lf.keep >= 0) close(lf.keep);
    return exit_code;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    try {
        bool help = false;
        options o = parse(argc, argv, help);
        if (help) {
            fputs(HELP, stdout);
            return 0;
        }
        return run(o);
    } catch (const usage_error &e) {
        fprintf(stderr, "tarvik-station: %s (see tarvik-station --help)\n", e.message.c_str());
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "tarvik-station: %s\n", e.what());
        return 1;
    }
}
