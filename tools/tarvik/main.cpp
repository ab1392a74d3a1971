// tarvik: host command line for the tarvik32 library.
//
// Talks to the stations of one serial line through the exported C API only
// (tarvik32.h): poll, show station records, receive files, send files,
// disconnect. Same source for Linux (termios, tvk_setportdev/tvk_setmsgproc)
// and Win32 (COM1..COM4, a message-only window for the progress messages).
#include "tarvik32.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// ---- Exit codes ------------------------------------------------------------
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;     // exchange or transfer failed
constexpr int EXIT_USAGE = 2;      // bad command line
constexpr int EXIT_PORT = 3;       // port cannot be opened
constexpr int EXIT_STOPPED = 4;    // stopped (Ctrl-C / SIGTERM)
constexpr int EXIT_NOTHING = 5;    // nothing matched / nothing answered / nothing to receive

#if defined(_WIN32)
constexpr char SEP = '\\';
#else
constexpr char SEP = '/';
#endif

// ---- Options ---------------------------------------------------------------
struct options {
    std::string command;
    std::string port = "com1";
    int baud = 9600;
    int data_bits = 8;
    int parity = 0;  // 0 none, 1 odd, 2 even
    int stop_bits = 1;
    int poll_timeout = 100;
    int reply_timeout = 1000;
    int retries = 3;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    std::vector<std::string> stations;
    bool all = false;
    long long count = -1;
    long long bytes = -1;
    int kind = 0;
    std::string dir;
    std::string pattern;
    bool help = false;
    std::vector<std::string> given;  // long option names seen, for applicability checks
};

const char *const TOOL_HELP =
    "usage: tarvik [OPTIONS] COMMAND [COMMAND OPTIONS]\n"
    "\n"
    "Host side of a tarvik32 serial line: one port, stations addressed by\n"
    "6-character IDs.\n"
    "\n"
    "commands:\n"
    "  poll        poll stations and tell which ones answered\n"
    "  info        poll stations and print their station records\n"
    "  recv        receive files from one station into a directory\n"
    "  send        send the files that match a pattern to one station\n"
    "  disconnect  tell one station, several, or all stations to disconnect\n"
    "  help [CMD]  this text, or the help of one command\n"
    "\n"
    "line options (every command):\n"
    "  --port P           com1..com4 (default com1, or $TARVIK_PORT)"
#if !defined(_WIN32)
    ",\n"
    "                     or a device path such as /dev/ttyUSB0 or /dev/pts/3;\n"
    "                     com1..com4 open /dev/ttyS0../dev/ttyS3\n"
#else
    "\n"
#endif
    "  --baud B           1200, 2400, 4800, 9600 or 19200 (default 9600)\n"
    "  --data-bits N      8 or 7 (default 8)\n"
    "  --parity P         none, odd or even (default none)\n"
    "  --stop-bits N      1 or 2 (default 1)\n"
    "  --poll-timeout MS  30..300: wait for a poll reply (default 100)\n"
    "  --reply-timeout MS 500..10000: other answers wait twice this (default 1000)\n"
    "  --retries N        0..99 retries per exchange (default 3)\n"
    "\n"
    "output options:\n"
    "  --json             one JSON object on stdout, no progress display\n"
    "  --quiet            no progress display\n"
    "  --no-progress      same as --quiet\n"
    "  --verbose          every progress message as a line of its own\n"
    "  -h, --help         help (after a command: that command's help)\n"
    "\n"
    "A progress bar is drawn on stderr when it is a terminal; otherwise progress\n"
    "is printed as plain lines. Ctrl-C asks the running exchange to stop; the\n"
    "tool then exits with 4.\n"
    "\n"
    "exit codes:\n"
    "  0  done\n"
    "  1  the exchange or transfer failed (the message names the cause)\n"
    "  2  usage error (bad option or value)\n"
    "  3  the port cannot be opened\n"
    "  4  stopped by Ctrl-C or SIGTERM\n"
    "  5  nothing to do: no station answered (poll, info), the station has no\n"
    "     files (recv), no file matches the pattern (send)\n";

const char *const POLL_HELP =
    "usage: tarvik poll --station ID [--station ID ...] [line options]\n"
    "\n"
    "Polls every station once, in the order given, and tells which answered.\n"
    "\n"
    "  --station ID   station to poll, 1..6 characters; repeat it or give a\n"
    "                 comma-separated list (--station A1,A2,A3); up to 128\n"
    "\n"
    "exit: 0 at least one station answered, 5 none answered, 1 a poll failed,\n"
    "3 port, 4 stopped.\n";

const char *const INFO_HELP =
    "usage: tarvik info --station ID [--station ID ...] [line options]\n"
    "\n"
    "Polls the stations and prints the station record of each one that\n"
    "answered: status, kind, the files it holds and their total size (a\n"
    "station that answers with the short 0x22 reply gives status and kind only).\n"
    "\n"
    "  --station ID   as for poll\n"
    "\n"
    "exit: as for poll.\n";

const char *const RECV_HELP =
    "usage: tarvik recv --station ID [--count N] [--bytes TOTAL] [--dir DIR]\n"
    "                   [line options]\n"
    "\n"
    "Receives N files from the station into DIR (created if missing). Names\n"
    "come from the station (8.3 names); an existing file of the same name is\n"
    "overwritten. A file that fails is deleted, never left half-written.\n"
    "\n"
    "  --station ID    station to receive from\n"
    "  --count N       files to receive (default: the file count the station\n"
    "                  reports when polled)\n"
    "  --bytes TOTAL   their total size, the 100 % mark of the progress\n"
    "                  (default: the total the station reports when polled)\n"
    "  --dir DIR       target directory (default: the current directory)\n"
    "\n"
    "exit: 0 every file received, 1 failed, 5 the station has no files,\n"
    "3 port, 4 stopped.\n";

const char *const SEND_HELP =
    "usage: tarvik send --station ID [--count N] [--bytes TOTAL] [--kind K]\n"
    "                   [line options] PATTERN\n"
    "\n"
    "Sends the files that match PATTERN to the station in one transfer. The\n"
    "last part of PATTERN may hold wildcards (quote it: 'out/*.BIN'). Names\n"
    "must be 8.3 names. How a file goes on the line depends on its name:\n"
    "  NAME.MOT     Motorola S-records, converted to the compact record stream;\n"
    "               needs NAME.MAP beside it (its R/B line gives the address\n"
    "               limit)\n"
    "  CONFIG.VQX   device configuration, sent line by line, upper-cased; must\n"
    "               start with the text CONFIG.VQX\n"
    "  any other    sent unchanged\n"
    "\n"
    "  --station ID    station to send to\n"
    "  --count N       files to send (default: the number of matching files)\n"
    "  --bytes TOTAL   announced total size (default: the sum of their sizes)\n"
    "  --kind K        0..255 (default 0); 15: files ending in .MAP are not sent\n"
    "\n"
    "exit: 0 every file sent, 1 failed, 5 no file matches, 3 port, 4 stopped.\n";

const char *const DISCONNECT_HELP =
    "usage: tarvik disconnect (--station ID [--station ID ...] | --all)\n"
    "                         [line options]\n"
    "\n"
    "  --station ID   disconnect this station and wait for its acknowledgement\n"
    "                 (repeat it or give a list for several)\n"
    "  --all          disconnect every station at once (broadcast to ******);\n"
    "                 no answer is awaited\n"
    "\n"
    "exit: 0 done, 1 a station did not acknowledge, 3 port, 4 stopped.\n";

const char *command_help(const std::string &cmd) {
    if (cmd == "poll") return POLL_HELP;
    if (cmd == "info") return INFO_HELP;
    if (cmd == "recv") return RECV_HELP;
    if (cmd == "send") return SEND_HELP;
    if (cmd == "disconnect") return DISCONNECT_HELP;
    return nullptr;
}

struct usage_error {
    std::string message;
};

[[noreturn]] void usage_fail(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw usage_error{buf};
}

bool parse_long(const std::string &text, long long &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

int int_in_range(const std::string &name, const std::string &text, long long lo, long long hi) {
    long long v = 0;
    if (!parse_long(text, v) || v < lo || v > hi)
        usage_fail("--%s: '%s' is not a number in %lld..%lld", name.c_str(), text.c_str(), lo, hi);
    return static_cast<int>(v);
}

void add_stations(options &o, const std::string &list) {
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (id.empty() || id.size() > 6)
            usage_fail("--station: '%s' is not a station ID (1 to 6 characters)", id.c_str());
        for (unsigned char c : id)
            if (c <= 0x20 || c >= 0x7F)
                usage_fail("--station: '%s' holds a character that is not printable ASCII", id.c_str());
        if (o.stations.size() >= 128) usage_fail("--station: at most 128 stations");
        o.stations.push_back(id);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

bool is_command(const std::string &s) {
    return s == "poll" || s == "info" || s == "recv" || s == "send" || s == "disconnect" || s == "help";
}

options parse(int argc, char **argv) {
    options o;
    if (const char *env = getenv("TARVIK_PORT"); env && *env) o.port = env;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            continue;
        }
        if (arg == "--") {
            for (++i; i < argc; ++i) positional.push_back(argv[i]);
            break;
        }
        if (arg.size() < 2 || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        if (arg[1] != '-') usage_fail("unknown option '%s'", arg.c_str());
        std::string name = arg.substr(2), value;
        bool has_value = false;
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        static const char *const flags[] = {"json", "quiet", "no-progress", "all", "verbose"};
        static const char *const valued[] = {"port",  "baud",    "data-bits", "parity",  "stop-bits",
                                             "poll-timeout", "reply-timeout", "retries", "station",
                                             "count", "bytes",   "kind",      "dir"};
        bool is_flag = false, is_valued = false;
        for (const char *f : flags) is_flag |= name == f;
        for (const char *f : valued) is_valued |= name == f;
        if (!is_flag && !is_valued) usage_fail("unknown option '--%s'", name.c_str());
        if (is_flag && has_value) usage_fail("--%s takes no value", name.c_str());
        if (is_valued && !has_value) {
            if (i + 1 >= argc) usage_fail("--%s needs a value", name.c_str());
            value = argv[++i];
        }
        o.given.push_back(name);
        if (name == "json") o.json = true;
        else if (name == "quiet" || name == "no-progress") o.quiet = true;
        else if (name == "all") o.all = true;
        else if (name == "verbose") o.verbose = true;
        else if (name == "port") o.port = value;
        else if (name == "baud") {
            long long v = 0;
            if (!parse_long(value, v) || (v != 1200 && v != 2400 && v != 4800 && v != 9600 && v != 19200))
                usage_fail("--baud: '%s' is not one of 1200, 2400, 4800, 9600, 19200", value.c_str());
            o.baud = static_cast<int>(v);
        } else if (name == "data-bits") {
            if (value != "7" && value != "8") usage_fail("--data-bits: '%s' is not 7 or 8", value.c_str());
            o.data_bits = value[0] - '0';
        } else if (name == "parity") {
            if (value == "none" || value == "n" || value == "N") o.parity = 0;
            else if (value == "odd" || value == "o" || value == "O") o.parity = 1;
            else if (value == "even" || value == "e" || value == "E") o.parity = 2;
            else usage_fail("--parity: '%s' is not none, odd or even", value.c_str());
        } else if (name == "stop-bits") {
            if (value != "1" && value != "2") usage_fail("--stop-bits: '%s' is not 1 or 2", value.c_str());
            o.stop_bits = value[0] - '0';
        } else if (name == "poll-timeout") o.poll_timeout = int_in_range(name, value, 30, 300);
        else if (name == "reply-timeout") o.reply_timeout = int_in_range(name, value, 500, 10000);
        else if (name == "retries") o.retries = int_in_range(name, value, 0, 99);
        else if (name == "station") add_stations(o, value);
        else if (name == "count") o.count = int_in_range(name, value, 1, 65535);
        else if (name == "bytes") o.bytes = int_in_range(name, value, 0, 0x7FFFFFFF);
        else if (name == "kind") o.kind = int_in_range(name, value, 0, 255);
        else if (name == "dir") {
            if (value.empty()) usage_fail("--dir: empty directory name");
            o.dir = value;
        }
    }
    if (positional.empty()) {
        if (o.help) return o;
        usage_fail("no command given (poll, info, recv, send, disconnect)");
    }
    o.command = positional[0];
    if (!is_command(o.command)) usage_fail("unknown command '%s'", o.command.c_str());
    if (o.command == "help") {
        o.help = true;
        o.command = positional.size() > 1 ? positional[1] : "";
        if (!o.command.empty() && !command_help(o.command))
            usage_fail("unknown command '%s'", o.command.c_str());
        return o;
    }
    if (o.help) return o;
    if (o.command == "send") {
        if (positional.size() < 2) usage_fail("send: no PATTERN given");
        if (positional.size() > 2) usage_fail("send: one PATTERN only (quote wildcards)");
        o.pattern = positional[1];
    } else if (positional.size() > 1) {
        usage_fail("%s: unexpected argument '%s'", o.command.c_str(), positional[1].c_str());
    }
    // Options that belong to another command are refused, not ignored.
    struct allowed_t {
        const char *opt;
        const char *cmds;
    };
    static const allowed_t allowed[] = {{"all", " disconnect "},
                                        {"count", " recv send "},
                                        {"bytes", " recv send "},
                                        {"kind", " send "},
                                        {"dir", " recv "}};
    for (const std::string &g : o.given)
        for (const allowed_t &a : allowed)
            if (g == a.opt && !strstr(a.cmds, (" " + o.command + " ").c_str()))
                usage_fail("--%s does not apply to %s", a.opt, o.command.c_str());
    if (o.command == "disconnect") {
        if (o.all && !o.stations.empty()) usage_fail("disconnect: give --station or --all, not both");
        if (!o.all && o.stations.empty()) usage_fail("disconnect: give --station ID or --all");
    } else if (o.stations.empty()) {
        usage_fail("%s: no --station given", o.command.c_str());
    }
    if ((o.command == "recv" || o.command == "send") && o.stations.size() != 1)
        usage_fail("%s: exactly one --station", o.command.c_str());
    return o;
}

// ---- Output helpers ----------------------------------------------------------
std::string json_str(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string fmt(const char *f, ...) {
    va_list ap, again;
    va_start(ap, f);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) vsnprintf(out.data(), out.size() + 1, f, again);
    va_end(again);
    return out;
}

// Station ID from the six raw bytes of a record.
std::string id_of(const uint8_t *raw) {
    std::string s;
    for (int i = 0; i < 6 && raw[i]; ++i) s += static_cast<char>(raw[i]);
    return s;
}

void id_to_raw(const std::string &id, uint8_t *raw) {
    memset(raw, 0, 6);
    memcpy(raw, id.data(), id.size() < 6 ? id.size() : 6);
}

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

// ---- Stop requests -----------------------------------------------------------
volatile sig_atomic_t g_stop = 0;

#if defined(_WIN32)
BOOL WINAPI console_handler(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (g_stop) return FALSE;  // second Ctrl-C: default handling ends the process
        g_stop = 1;
        tvk_stopreq();
        return TRUE;
    }
    return FALSE;
}
void install_stop_handler() { SetConsoleCtrlHandler(console_handler, TRUE); }
#else
void on_signal(int sig) {
    if (g_stop) {  // second signal: give up at once
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_stop = 1;
    tvk_stopreq();
    static const char msg[] = "\ntarvik: stop requested, ending the exchange...\n";
    ssize_t r = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
}
void install_stop_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
#endif

// ---- Progress ----------------------------------------------------------------
struct progress_state {
    bool enabled = false;   // show anything at all
    bool terminal = false;  // bar (else plain lines)
    bool every = false;     // a line per message
    bool bar_drawn = false;
    std::string file;            // current file name
    int last_percent_line = -1;  // last percentage printed as a plain line
    std::vector<std::string> files_seen;
    uint32_t percent = 0;
    int32_t done = 0;
    int32_t total = 0;
};
progress_state g_progress;

void draw_progress() {
    progress_state &p = g_progress;
    if (!p.enabled) return;
    const std::string &name = p.file.empty() ? std::string("...") : p.file;
    if (p.terminal) {
        constexpr int WIDTH = 30;
        uint32_t pc = p.percent > 100 ? 100 : p.percent;
        int fill = static_cast<int>(pc * WIDTH / 100);
        std::string bar(static_cast<size_t>(fill), '#');
        bar += std::string(static_cast<size_t>(WIDTH - fill), '-');
#if defined(_WIN32)
        const char *clear = "";  // a console without escape sequences: the line is padded instead
#else
        const char *clear = "\033[K";
#endif
        fprintf(stderr, "\r%s  %-12s [%s] %3u%%  %d/%d bytes   ", clear, name.c_str(), bar.c_str(), p.percent, p.done,
                p.total);
        fflush(stderr);
        p.bar_drawn = true;
    } else {
        // Plain lines: one per file start and per 25 % step.
        int step = static_cast<int>(p.percent / 25) * 25;
        if (p.every || step != p.last_percent_line) {
            p.last_percent_line = step;
            fprintf(stderr, "progress: %3u%%  %d/%d bytes  %s\n", p.percent, p.done, p.total, name.c_str());
        }
    }
}

void end_progress_line() {
    if (g_progress.bar_drawn) {
        fputc('\n', stderr);
        g_progress.bar_drawn = false;
    }
}

void on_progress(uint32_t percent, int32_t done) {
    progress_state &p = g_progress;
    char name[256] = {0};
    tvk_getcomfname(name);
    name[255] = 0;
    std::string n = name;
    if (!n.empty() && n != p.file) {
        p.file = n;
        bool known = false;
        for (const std::string &f : p.files_seen) known |= f == n;
        if (!known) p.files_seen.push_back(n);
        if (!p.terminal) p.last_percent_line = -1;
        else if (p.bar_drawn) {  // keep one finished line per file
            fputc('\n', stderr);
            p.bar_drawn = false;
        }
    }
    p.percent = percent;
    p.done = done;
    draw_progress();
}

constexpr uint32_t PROGRESS_MESSAGE = 0x8001;  // WM_APP + 1

#if defined(_WIN32)
HWND g_window = nullptr;

LRESULT CALLBACK progress_wndproc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == PROGRESS_MESSAGE) {
        on_progress(static_cast<uint32_t>(wparam), static_cast<int32_t>(lparam));
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wparam, lparam);
}

void setup_progress_sink() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = progress_wndproc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "tarvik_progress";
    RegisterClassA(&wc);
    g_window = CreateWindowExA(0, "tarvik_progress", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                               nullptr);
    tvk_sethwnd(reinterpret_cast<uintptr_t>(g_window), PROGRESS_MESSAGE);
}

void pump_after_call() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}
#else
void msgproc(uintptr_t, uint32_t message, uint32_t wparam, int32_t lparam) {
    if (message == PROGRESS_MESSAGE) on_progress(wparam, lparam);
}

void setup_progress_sink() {
    tvk_setmsgproc(msgproc);
    tvk_sethwnd(1, PROGRESS_MESSAGE);
}

void pump_after_call() { tvk_pumpmsgs(); }
#endif

// ---- Errors --------------------------------------------------------------------
std::vector<std::string> causes_of(uint32_t word, const std::string &command, const std::string &file) {
    std::vector<std::string> out;
    std::string f = file.empty() ? std::string() : " (" + file + ")";
    if (word & TVK_ERR_NORESP) out.push_back("the station stopped answering");
    if (word & TVK_ERR_PROTO)
        out.push_back("protocol error: retries used up, a frame out of sequence or an unexpected answer");
    if (word & TVK_ERR_PEEREOT) out.push_back("the station ended the exchange (DLE EOT)");
    if ((word & TVK_ERR_FOPEN) && (word & TVK_ERR_FREAD) && command == "recv") {
        out.push_back("a received block could not be written to the file" + f);
    } else {
        if (word & TVK_ERR_FOPEN) {
            if (command == "recv")
                out.push_back("the file could not be created" + f);
            else
                out.push_back("the file could not be opened" + f +
                              ": missing, unreadable, not an 8.3 name, a .MOT without its .MAP, "
                              "or a CONFIG.VQX that does not start with CONFIG.VQX");
        }
        if (word & TVK_ERR_FREAD) out.push_back("the file could not be read or converted" + f);
    }
    if (word & TVK_ERR_PEERABORT) out.push_back("the station abandoned the file" + f);
    return out;
}

std::string join(const std::vector<std::string> &v, const char *sep) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
    return s;
}

// ---- Port --------------------------------------------------------------------
struct port_info {
    int index = 0;
    std::string device;  // what is actually opened
};

port_info resolve_port(const options &o) {
    port_info p;
    std::string lower;
    for (char c : o.port) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower.size() == 4 && lower.compare(0, 3, "com") == 0 && lower[3] >= '1' && lower[3] <= '4') {
        p.index = lower[3] - '1';
#if defined(_WIN32)
        p.device = "COM" + std::string(1, lower[3]);
#else
        p.device = "/dev/ttyS" + std::string(1, static_cast<char>('0' + p.index));
#endif
        return p;
    }
#if !defined(_WIN32)
    if (o.port.find('/') != std::string::npos) {
        if (o.port.size() >= 256) usage_fail("--port: device path too long");
        p.index = 0;
        p.device = o.port;
        return p;
    }
    usage_fail("--port: '%s' is not com1..com4 or a device path", o.port.c_str());
#else
    usage_fail("--port: '%s' is not com1..com4", o.port.c_str());
#endif
}

tvk_comprm settings_of(const options &o) {
    tvk_comprm s{};
    static const int bauds[] = {1200, 2400, 4800, 9600, 19200};
    for (int i = 0; i < 5; ++i)
        if (bauds[i] == o.baud) s.baud_index = i;
    s.data_bits_index = o.data_bits == 7 ? 1 : 0;
    s.parity = o.parity;
    s.stop_bits = o.stop_bits;
    s.poll_timeout = o.poll_timeout;
    s.reply_timeout = o.reply_timeout;
    s.retry_limit = o.retries;
    return s;
}

// Why tvk_open said -1, as far as the platform tells.
std::string open_failure_reason(const options &o, const port_info &p) {
#if defined(_WIN32)
    (void)o;
    return "cannot open " + p.device + ": the port does not exist, is in use, or its line settings cannot be applied";
#else
    struct stat st {};
    if (stat(p.device.c_str(), &st) != 0)
        return "cannot open " + p.device + ": " + strerror(errno);
    int fd = open(p.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return "cannot open " + p.device + ": " + strerror(errno);
    bool tty = isatty(fd) != 0;
    close(fd);
    // Pseudo-terminal slaves: /dev/pts/N, character major 136..143.
    unsigned major_no = static_cast<unsigned>(st.st_rdev >> 8) & 0xFFFu;
    bool pty = strncmp(p.device.c_str(), "/dev/pts/", 9) == 0 || (S_ISCHR(st.st_mode) && major_no >= 136 && major_no <= 143);
    if (pty && (o.data_bits != 8 || o.parity != 0))
        return "cannot configure " + p.device +
               ": a pseudo-terminal takes only 8 data bits and no parity (use --data-bits 8 --parity none)";
    if (!tty) return "cannot open " + p.device + ": not a serial device";
    return "cannot configure " + p.device + ": the line settings cannot be applied";
#endif
}

// ---- File helpers --------------------------------------------------------------
struct file_entry {
    std::string name;
    long long size = 0;
};

std::string path_join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    char last = dir.back();
    if (last == '/' || last == SEP) return dir + name;
    return dir + SEP + name;
}

bool file_size(const std::string &path, long long &size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    size = static_cast<long long>(st.st_size);
    return true;
}

bool is_dir(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR;
}

bool make_dirs(const std::string &path) {
    if (is_dir(path)) return true;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == SEP) {
            std::string part = path.substr(0, i);
            if (part.empty() || is_dir(part)) continue;
#if defined(_WIN32)
            if (part.size() == 2 && part[1] == ':') continue;
            if (_mkdir(part.c_str()) != 0 && errno != EEXIST) return false;
#else
            if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
#endif
        }
    }
    return is_dir(path);
}

// Directory part of a send pattern: up to and including the last separator.
std::string directory_part(const std::string &pattern) {
    size_t cut = std::string::npos;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
#if defined(_WIN32)
        if (c == '\\' || c == ':' || c == '/') cut = i;
#else
        if (c == '/') cut = i;
#endif
    }
    return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

// The files the library's directory search will hand over for `pattern`,
// with the same skips (directories, . and .., .MAP under kind 15).
bool list_matches(const std::string &pattern, int kind, std::vector<file_entry> &out) {
    std::string dir = directory_part(pattern);
    auto skip_name = [&](const std::string &name) {
        if (name == "." || name == "..") return true;
        if (kind == 15) {
            size_t dot = name.rfind('.');
            if (dot != std::string::npos && name.substr(dot + 1) == "MAP") return true;
        }
        return false;
    };
#if defined(_WIN32)
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return true;
    do {
        std::string name = fd.cFileName;
        if (skip_name(name) || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        file_entry e;
        e.name = name;
        e.size = (static_cast<long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        out.push_back(e);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return true;
#else
    std::string glob = pattern.substr(dir.size());
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    while (dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (skip_name(name) || fnmatch(glob.c_str(), name.c_str(), 0) != 0) continue;
        std::string path = dir + name;
        if (is_dir(path)) continue;
        file_entry e;
        e.name = name;
        if (!file_size(path, e.size)) continue;
        out.push_back(e);
    }
    closedir(d);
    return true;
#endif
}

bool is_8_3(const std::string &name) {
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    return !base.empty() && base.size() <= 8 && ext.size() <= 3 && base.find('.') == std::string::npos;
}

// Snapshot of a directory's regular files (name -> size, mtime).
std::map<std::string, std::pair<long long, long long>> snapshot(const std::string &dir) {
    std::map<std::string, std::pair<long long, long long>> out;
#if defined(_WIN32)
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(path_join(dir, "*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        long long size = (static_cast<long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        long long mt = (static_cast<long long>(fd.ftLastWriteTime.dwHighDateTime) << 32) |
                       fd.ftLastWriteTime.dwLowDateTime;
        out[fd.cFileName] = {size, mt};
    } while (FindNextFileA(h, &fd));
    FindClose(h);
#else
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *de = readdir(d)) {
        std::string path = path_join(dir, de->d_name);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out[de->d_name] = {static_cast<long long>(st.st_size),
                           static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
    closedir(d);
#endif
    return out;
}

// ---- Commands --------------------------------------------------------------------
struct result_t {
    int exit_code = EXIT_OK;
    std::string message;        // one-line error (empty on success)
    std::string json_body;      // command-specific JSON fields, without braces
    int32_t library_result = 0;
    uint32_t error_word = 0;
    std::vector<std::string> causes;
};

struct station_record {
    std::string id;
    tvk_cinf cinf;
};

// Polls every station of `ids` once; fills the records of those that answered.
int32_t poll_stations(const std::vector<std::string> &ids, std::vector<station_record> &answered) {
    tvk_idtblclr();
    for (const std::string &id : ids) tvk_idtbladd(id.c_str());
    const int32_t n = static_cast<int32_t>(ids.size());
    int32_t position = 1;
    int32_t polled = 0;  // stations polled so far, counted along the ring
    std::vector<bool> seen(ids.size(), false);
    while (polled < n) {
        // A call ends after max answers or when the ring has come round; the
        // last call asks only for as many answers as stations are left.
        const int32_t left = n - polled;
        const int32_t max = left < 16 ? left : 16;
        const int32_t start = position;
        int32_t r = tvk_polling(&position, max);
        pump_after_call();
        if (r < 0 && r != TVK_FAILED && r != TVK_STOPPED) return r;
        tvk_cinf rec;
        for (int32_t got = tvk_getcinffirst(&rec); got == 0; got = tvk_getcinfnext(&rec)) {
            std::string id = id_of(rec.station_id);
            for (size_t i = 0; i < ids.size(); ++i)
                if (ids[i] == id && !seen[i]) {
                    seen[i] = true;
                    answered.push_back({id, rec});
                    break;
                }
        }
        if (r < 0) return r;
        if (r < max) break;  // the ring came round: every station was polled
        polled += (position - start + n) % n;
        if (position == start) break;
    }
    return static_cast<int32_t>(answered.size());
}

std::string station_json(const station_record &s) {
    return fmt("{\"id\":%s,\"status\":%d,\"kind\":%d,\"file_count\":%d,\"total_bytes\":%d,\"reply_form\":%d}",
               json_str(s.id).c_str(), s.cinf.status, s.cinf.kind, s.cinf.file_count, s.cinf.total_bytes,
               s.cinf.reply_form);
}

result_t fail_result(int32_t r, const std::string &what, const std::string &command, const std::string &file) {
    result_t res;
    res.library_result = r;
    res.error_word = static_cast<uint32_t>(tvk_geterrinf());
    res.causes = causes_of(res.error_word, command, file);
    if (r == TVK_STOPPED || g_stop) {
        res.exit_code = EXIT_STOPPED;
        res.message = what + ": stopped";
    } else {
        res.exit_code = EXIT_FAILED;
        res.message = what + ": " + (res.causes.empty() ? fmt("failed (result %d)", r) : join(res.causes, "; "));
    }
    return res;
}

result_t cmd_poll(const options &o, bool info) {
    std::vector<station_record> answered;
    int32_t r = poll_stations(o.stations, answered);
    result_t res;
    std::string list;
    for (const station_record &s : answered) list += (list.empty() ? "" : ",") + station_json(s);
    std::string polled;
    for (const std::string &id : o.stations) polled += (polled.empty() ? "" : ",") + json_str(id);
    if (r < 0) {
        res = fail_result(r, "poll", "poll", "");
    } else if (answered.empty()) {
        res.exit_code = EXIT_NOTHING;
        res.message = "poll: no station answered";
    }
    res.json_body = fmt("\"polled\":[%s],\"answered\":%zu,\"stations\":[%s]", polled.c_str(), answered.size(),
                        list.c_str());
    if (!o.json) {
        if (!info) {
            printf("polled %zu station%s: %zu answered\n", o.stations.size(), o.stations.size() == 1 ? "" : "s",
                   answered.size());
            for (const std::string &id : o.stations) {
                const station_record *rec = nullptr;
                for (const station_record &s : answered)
                    if (s.id == id) rec = &s;
                if (!rec)
                    printf("  %-6s  no answer\n", id.c_str());
                else if (rec->cinf.reply_form == 0)
                    printf("  %-6s  answered  status %d, %d file%s, %d bytes\n", id.c_str(), rec->cinf.status,
                           rec->cinf.file_count, rec->cinf.file_count == 1 ? "" : "s", rec->cinf.total_bytes);
                else
                    printf("  %-6s  answered  status %d (short reply)\n", id.c_str(), rec->cinf.status);
            }
        } else {
            printf("%-6s  %6s  %4s  %5s  %10s  %s\n", "ID", "STATUS", "KIND", "FILES", "BYTES", "REPLY");
            for (const station_record &s : answered) {
                if (s.cinf.reply_form == 0)
                    printf("%-6s  %6d  %4d  %5d  %10d  0x21 (full)\n", s.id.c_str(), s.cinf.status, s.cinf.kind,
                           s.cinf.file_count, s.cinf.total_bytes);
                else
                    printf("%-6s  %6d  %4d  %5s  %10s  0x22 (short, form %d)\n", s.id.c_str(), s.cinf.status,
                           s.cinf.kind, "-", "-", s.cinf.reply_form);
            }
            for (const std::string &id : o.stations) {
                bool found = false;
                for (const station_record &s : answered) found |= s.id == id;
                if (!found) printf("%-6s  (no answer)\n", id.c_str());
            }
        }
    }
    return res;
}

result_t cmd_recv(const options &o) {
    const std::string &id = o.stations[0];
    long long count = o.count, bytes = o.bytes;
    if (count < 0 || bytes < 0) {
        std::vector<station_record> answered;
        int32_t r = poll_stations({id}, answered);
        if (r < 0) return fail_result(r, "recv: poll of " + id, "poll", "");
        if (answered.empty()) {
            if (count < 0) {
                result_t res;
                res.exit_code = EXIT_FAILED;
                res.message = "recv: station " + id + " did not answer the poll (give --count to skip the poll)";
                return res;
            }
            bytes = 0;
        } else {
            const tvk_cinf &c = answered[0].cinf;
            if (c.reply_form != 0 && count < 0) {
                result_t res;
                res.exit_code = EXIT_USAGE;
                res.message = "recv: station " + id + " answers with the short reply and reports no file count; give --count";
                return res;
            }
            if (count < 0) count = c.file_count;
            if (bytes < 0) bytes = c.reply_form == 0 ? c.total_bytes : 0;
        }
    }
    if (count <= 0) {
        result_t res;
        res.exit_code = EXIT_NOTHING;
        res.message = "recv: station " + id + " has no files to send";
        res.json_body = fmt("\"station\":%s,\"files\":[]", json_str(id).c_str());
        return res;
    }
    std::string dir = o.dir.empty() ? std::string(".") : o.dir;
    if (!make_dirs(dir)) {
        result_t res;
        res.exit_code = EXIT_FAILED;
        res.message = "recv: cannot create the directory " + dir + ": " + strerror(errno);
        return res;
    }
    auto before = snapshot(dir);
    tvk_rcvprm prm{};
    id_to_raw(id, prm.station_id);
    prm.file_count = static_cast<int32_t>(count);
    prm.total_bytes = static_cast<int32_t>(bytes);
    g_progress.total = prm.total_bytes;
    if (!o.json && !o.quiet)
        printf("receiving %lld file%s (%lld bytes) from %s into %s\n", count, count == 1 ? "" : "s", bytes,
               id.c_str(), dir.c_str());
    fflush(stdout);
    int32_t r = tvk_filerecv(dir.c_str(), &prm);
    pump_after_call();
    end_progress_line();
    // Which files arrived: names from the progress messages, else what changed in the directory.
    std::vector<std::string> names = g_progress.files_seen;
    if (names.empty()) {
        for (const auto &[name, meta] : snapshot(dir)) {
            auto it = before.find(name);
            if (it == before.end() || it->second != meta) names.push_back(name);
        }
    }
    std::vector<file_entry> got;
    for (const std::string &n : names) {
        file_entry e;
        e.name = n;
        if (file_size(path_join(dir, n), e.size)) got.push_back(e);
    }
    char fname[256] = {0};
    tvk_getcomfname(fname);
    fname[255] = 0;
    result_t res = r == 0 ? result_t{} : fail_result(r, "recv from " + id, "recv", fname);
    res.library_result = r;
    std::string files;
    for (const file_entry &e : got)
        files += (files.empty() ? "" : ",") + fmt("{\"name\":%s,\"path\":%s,\"bytes\":%lld}", json_str(e.name).c_str(),
                                                  json_str(path_join(dir, e.name)).c_str(), e.size);
    res.json_body = fmt("\"station\":%s,\"dir\":%s,\"count\":%lld,\"bytes\":%lld,\"files\":[%s]", json_str(id).c_str(),
                        json_str(dir).c_str(), count, bytes, files.c_str());
    if (!o.json) {
        printf("%s %zu file%s from %s:\n", r == 0 ? "received" : "kept", got.size(), got.size() == 1 ? "" : "s",
               id.c_str());
        for (const file_entry &e : got) printf("  %-40s %10lld bytes\n", path_join(dir, e.name).c_str(), e.size);
    }
    return res;
}

result_t cmd_send(const options &o) {
    const std::string &id = o.stations[0];
    std::vector<file_entry> matches;
    if (!list_matches(o.pattern, o.kind, matches)) {
        result_t res;
        res.exit_code = EXIT_NOTHING;
        res.message = "send: cannot read the directory of '" + o.pattern + "': " + strerror(errno);
        return res;
    }
    if (matches.empty()) {
        result_t res;
        res.exit_code = EXIT_NOTHING;
        res.message = "send: no file matches '" + o.pattern + "'";
        res.json_body = fmt("\"station\":%s,\"files\":[]", json_str(id).c_str());
        return res;
    }
    for (const file_entry &e : matches)
        if (!is_8_3(e.name)) {
            result_t res;
            res.exit_code = EXIT_FAILED;
            res.message = "send: '" + e.name + "' is not an 8.3 name (up to 8 characters, a dot, up to 3); rename it";
            return res;
        }
    long long count = o.count > 0 ? o.count : static_cast<long long>(matches.size());
    long long bytes = o.bytes;
    if (bytes < 0) {
        bytes = 0;
        for (size_t i = 0; i < matches.size() && static_cast<long long>(i) < count; ++i) bytes += matches[i].size;
        if (bytes > 0x7FFFFFFF) bytes = -1;  // beyond the 32-bit announcement: no progress
    }
    tvk_sndprm prm{};
    id_to_raw(id, prm.station_id);
    prm.file_count = static_cast<int32_t>(count);
    prm.total_bytes = static_cast<int32_t>(bytes);
    prm.kind = o.kind;
    g_progress.total = prm.total_bytes;
    if (!o.json && !o.quiet)
        printf("sending %lld file%s (%lld bytes) to %s\n", count, count == 1 ? "" : "s", bytes, id.c_str());
    fflush(stdout);
    int32_t r = tvk_filesend(o.pattern.c_str(), &prm);
    pump_after_call();
    end_progress_line();
    char fname[256] = {0};
    tvk_getcomfname(fname);
    fname[255] = 0;
    result_t res;
    if (r == TVK_BAD_ARGUMENT) {
        res.exit_code = EXIT_NOTHING;
        res.message = "send: no file matches '" + o.pattern + "'";
    } else if (r != 0) {
        res = fail_result(r, "send to " + id, "send", fname);
    }
    res.library_result = r;
    std::string dir = directory_part(o.pattern);
    std::string files;
    for (const file_entry &e : matches)
        files += (files.empty() ? "" : ",") + fmt("{\"name\":%s,\"path\":%s,\"bytes\":%lld}", json_str(e.name).c_str(),
                                                  json_str(dir + e.name).c_str(), e.size);
    res.json_body = fmt("\"station\":%s,\"pattern\":%s,\"count\":%lld,\"bytes\":%lld,\"kind\":%d,\"files\":[%s]",
                        json_str(id).c_str(), json_str(o.pattern).c_str(), count, bytes, o.kind, files.c_str());
    if (!o.json && r == 0) {
        printf("sent %lld file%s to %s:\n", count, count == 1 ? "" : "s", id.c_str());
        for (const file_entry &e : matches) printf("  %-40s %10lld bytes\n", (dir + e.name).c_str(), e.size);
    }
    return res;
}

result_t cmd_disconnect(const options &o) {
    result_t res;
    std::string done;
    if (o.all) {
        int32_t r = tvk_disconnect(1, nullptr);
        pump_after_call();
        if (r != 0) return fail_result(r, "disconnect all", "disconnect", "");
        if (!o.json) printf("disconnect sent to all stations (******)\n");
        res.json_body = "\"all\":true,\"stations\":[]";
        return res;
    }
    for (const std::string &id : o.stations) {
        tvk_discprm d{};
        id_to_raw(id, d.station_id);
        int32_t r = tvk_disconnect(0, &d);
        pump_after_call();
        if (r != 0 || g_stop) {
            res = fail_result(r, "disconnect " + id, "disconnect", "");
            break;
        }
        done += (done.empty() ? "" : ",") + json_str(id);
        if (!o.json) printf("%s disconnected\n", id.c_str());
    }
    res.json_body = fmt("\"all\":false,\"stations\":[%s]", done.c_str());
    return res;
}

int run(const options &o) {
    port_info port = resolve_port(o);
    g_progress.enabled = !o.json && !o.quiet;
    g_progress.terminal = stderr_is_terminal() && !o.verbose;
    g_progress.every = o.verbose;
    setup_progress_sink();
    install_stop_handler();
#if !defined(_WIN32)
    if (o.port.find('/') != std::string::npos && tvk_setportdev(0, port.device.c_str()) != 0)
        usage_fail("--port: the library refuses the device path '%s'", port.device.c_str());
#endif
    tvk_comprm settings = settings_of(o);
    int32_t r = tvk_open(port.index, &settings);
    result_t res;
    if (r != 0) {
        res.exit_code = EXIT_PORT;
        res.library_result = r;
        res.message = r == TVK_BAD_ARGUMENT ? "the line settings are out of range" : open_failure_reason(o, port);
    } else {
        if (o.command == "poll") res = cmd_poll(o, false);
        else if (o.command == "info") res = cmd_poll(o, true);
        else if (o.command == "recv") res = cmd_recv(o);
        else if (o.command == "send") res = cmd_send(o);
        else res = cmd_disconnect(o);
        tvk_close();
        if (g_stop && res.exit_code == EXIT_OK) res.exit_code = EXIT_STOPPED;
        if (res.exit_code == EXIT_STOPPED && res.message.empty()) res.message = o.command + ": stopped";
    }
    if (o.json) {
        std::string causes;
        for (const std::string &c : res.causes) causes += (causes.empty() ? "" : ",") + json_str(c);
        printf("{\"command\":%s,\"ok\":%s,\"exit\":%d,\"port\":%s,\"device\":%s,\"result\":%d,\"error_word\":%u,"
               "\"causes\":[%s],\"message\":%s%s%s}\n",
               json_str(o.command).c_str(), res.exit_code == 0 ? "true" : "false", res.exit_code,
               json_str(o.port).c_str(), json_str(port.device).c_str(), res.library_result, res.error_word,
               causes.c_str(), json_str(res.message).c_str(), res.json_body.empty() ? "" : ",",
               res.json_body.c_str());
    } else if (!res.message.empty()) {
        fprintf(stderr, "tarvik: %s\n", res.message.c_str());
    }
    fflush(stdout);
    return res.exit_code;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    options o;
    try {
        o = parse(argc, argv);
        if (o.help) {
            const char *text = o.command.empty() ? TOOL_HELP : command_help(o.command);
            fputs(text ? text : TOOL_HELP, stdout);
            return EXIT_OK;
        }
        return run(o);
    } catch (const usage_error &e) {
        fprintf(stderr, "tarvik: %s (see tarvik --help)\n", e.message.c_str());
        for (int i = 1; i < argc; ++i)
            if (strcmp(argv[i], "--json") == 0) {
                printf("{\"ok\":false,\"exit\":%d,\"message\":%s}\n", EXIT_USAGE, json_str(e.message).c_str());
                break;
            }
        return EXIT_USAGE;
    } catch (const std::exception &e) {
        fprintf(stderr, "tarvik: %s\n", e.what());
        return EXIT_FAILED;
    }
}
