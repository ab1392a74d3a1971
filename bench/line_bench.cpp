// The library against tarvik-station over a real line (a pseudo-terminal by
// default): every exchange timed against its analytic minimum, the host's
// CPU time per MiB moved, the S-record send against srec_cat on the same
// file, the heap allocations inside every exported call, and the CPU an idle
// wait costs. Each figure is a ratio against a reference taken in the same
// run; min and median over the runs. scripts/bench prepares the files,
// starts the station and runs this; by hand:
//
//   line_bench --station-config --data DIR [--delay MS] > stations.cfg
//   tarvik-station --config stations.cfg --link /tmp/line &
//   line_bench --device /tmp/line --data DIR [--delay MS] [--runs N]
//              [--figures poll,receive,send,mot,alloc,idle] [--line-name NAME]
//
// DIR holds serve/BIG.DAT (served by SRC001), send/BIG.BIN, mot/PROG.MOT with
// mot/PROG.MAP, cfg/CONFIG.VQX; files are received into DIR/received.
// Exit status: 0 when every figure was measured (whether or not it meets its
// target), 1 when a measurement could not be made, 2 for a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/line_floor.h"
#include "bench/send_blocks.h"
#include "tarvik32.h"

extern char **environ;

namespace {

using namespace tvk::bench;

constexpr int ANSWERING = 16;  // stations P00001.. that answer the poll
constexpr int SILENT = 128;    // IDs Q00001.. that nobody answers to
constexpr int POLL_ROUNDS = 4; // polls of the answering stations per run: each is short
constexpr const char *SOURCE_ID = "SRC001";  // serves BIG.DAT to a receive
constexpr const char *TARGET_ID = "DST001";  // takes the sends
constexpr int POLL_TIMEOUT_MS = 30;          // the shortest the library allows
constexpr int REPLY_TIMEOUT_MS = 500;        // a receive deadline is twice this
constexpr int RETRY_LIMIT = 3;               // an idle receive waits 1 + this many deadlines
constexpr int IDLE_WAIT_MS = (1 + RETRY_LIMIT) * 2 * REPLY_TIMEOUT_MS;
constexpr double MIB = 1024.0 * 1024.0;

// ---- options ----------------------------------------------------------------

struct options {
    std::string device, data, srec_cat = "srec_cat", line_name = "pseudo-terminal";
    int delay_ms = 5;
    int runs = 3;
    std::set<std::string> figures{"poll", "receive", "send", "mot", "alloc", "idle"};
    bool station_config = false;
};

bool wants(const options &o, const char *f) { return o.figures.count(f) != 0; }

// ---- samples ----------------------------------------------------------------

struct series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    bool empty() const { return v.empty(); }
    double min() const { return *std::min_element(v.begin(), v.end()); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
};

// User and system time together.
double cpu_s(const rusage &u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return cpu_s(u);
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- allocations per exported call -------------------------------------------

struct call_allocs {
    const char *name;
    long calls = 0;
    uint64_t most = 0;  // the most one call allocated
};

std::vector<call_allocs> alloc_table;  // filled outside the markers only

call_allocs &alloc_row(const char *name) {
    for (call_allocs &r : alloc_table)
        if (std::strcmp(r.name, name) == 0) return r;
    alloc_table.push_back(call_allocs{name});
    return alloc_table.back();
}

// Runs one exported call between the counter's markers. The row is looked up
// before the markers, so that the bookkeeping allocates nothing inside them.
template <class Call>
int32_t counted(const char *name, Call &&call) {
    call_allocs &row = alloc_row(name);
    counting_begin();
    const int32_t result = call();
    const alloc_counts c = counting_end();
    ++row.calls;
    row.most = std::max(row.most, c.allocations);
    return result;
}

// One exchange: its wall time and the calling thread's CPU time.
struct measured {
    int32_t result;
    double wall_ms, cpu_s;
};

template <class Call>
measured timed(const char *name, Call &&call) {
    const double cpu0 = thread_cpu_s(), t0 = now_ms();
    const int32_t r = counted(name, call);
    const double t1 = now_ms(), cpu1 = thread_cpu_s();
    return {r, t1 - t0, cpu1 - cpu0};
}

// ---- progress messages (counted only: the procedure allocates nothing) --------

long progress_messages = 0;
void on_progress(uintptr_t, uint32_t, uint32_t, int32_t) { ++progress_messages; }

// A transfer posts its last progress message after its last pump; the caller
// takes it afterwards, as an application's message loop would.
void deliver_last_messages() {
    counted("tvk_pumpmsgs", [] { return tvk_pumpmsgs(); });
}

// ---- the line ---------------------------------------------------------------

bool fail(const char *what) {
    std::fprintf(stderr, "line_bench: %s (error word 0x%04x)\n", what, static_cast<unsigned>(tvk_geterrinf()));
    return false;
}

// The line is opened once for all runs: a process that is not root cannot
// open a pseudo-terminal again while the exclusive mode the library set on
// it is still in force, and the station holds the device open.
bool open_line(const options &o) {
    tvk_comprm s{};
    s.baud_index = 4;  // 19200, the fastest; a pseudo-terminal does not throttle anyway
    s.data_bits_index = 0;
    s.parity = 0;
    s.stop_bits = 1;
    s.poll_timeout = POLL_TIMEOUT_MS;
    s.reply_timeout = REPLY_TIMEOUT_MS;
    s.retry_limit = RETRY_LIMIT;
    if (counted("tvk_setportdev", [&] { return tvk_setportdev(0, o.device.c_str()); }) != 0)
        return fail("the device path is refused");
    if (counted("tvk_open", [&] { return tvk_open(0, &s); }) != 0) return fail("the line cannot be opened");
    counted("tvk_setmsgproc", [] { return tvk_setmsgproc(on_progress); });
    counted("tvk_sethwnd", [] { return tvk_sethwnd(1, 0x8001); });
    return true;
}

void close_line() { counted("tvk_close", [] { return tvk_close(); }); }

std::string station_id(char letter, int n) {
    char id[8];
    std::snprintf(id, sizeof id, "%c%05d", letter, n);
    return id;
}

bool fill_table(char letter, int count) {
    counted("tvk_idtblclr", [] { return tvk_idtblclr(); });
    for (int i = 1; i <= count; ++i) {
        const std::string id = station_id(letter, i);
        if (counted("tvk_idtbladd", [&] { return tvk_idtbladd(id.c_str()); }) != 0) return fail("tvk_idtbladd");
    }
    return counted("tvk_idtblgetidno", [] { return tvk_idtblgetidno(); }) == count || fail("tvk_idtblgetidno");
}

std::vector<char> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint64_t file_size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// CPU seconds (user + system) of one srec_cat run over `mot`, from its own
// rusage; < 0 when it could not be run.
double srec_cat_cpu_s(const options &o, const std::string &mot) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{o.srec_cat, mot, "-o", "/dev/null", "-binary"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, o.srec_cat.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return cpu_s(u);
}

// ---- one run of every exchange -------------------------------------------------

struct results {
    series poll_answering, poll_silent, receive, send, mot;  // wall / floor
    series receive_cpu, send_cpu;                            // CPU-s per MiB
    series receive_cpu_share, send_cpu_share;                // CPU / wall of the same calls
    series mot_cpu_per_byte, srec_cat_cpu_per_byte;          // CPU-s per input byte
    series idle_share;                                       // CPU / wall of an idle wait
    double floor_ms[5] = {};                                 // the minimum of each exchange
};

struct files {
    std::string serve, send, mot, config, received_dir, received;
    std::vector<char> served;
    uint64_t send_size = 0, mot_size = 0;
    long receive_blocks = 0, send_blocks = 0, mot_blocks = 0;
};

bool run_polls(const line_timing &t, results &r) {
    int32_t pos = 1;
    if (!fill_table('P', ANSWERING)) return false;
    r.floor_ms[0] = floor_poll_answering(t, ANSWERING);
    measured m{};
    for (int i = 0; i < POLL_ROUNDS; ++i) {
        m = timed("tvk_polling", [&] { return tvk_polling(&pos, ANSWERING); });
        if (m.result != ANSWERING || pos != 1) return fail("not every station answered the poll");
        r.poll_answering.add(m.wall_ms / r.floor_ms[0]);
    }
    tvk_cinf info{};
    int records = 0;
    for (int32_t rc = counted("tvk_getcinffirst", [&] { return tvk_getcinffirst(&info); }); rc == 0;
         rc = counted("tvk_getcinfnext", [&] { return tvk_getcinfnext(&info); }))
        ++records;
    if (records != ANSWERING) return fail("the station records do not match the answers");
    char id[8];
    counted("tvk_idtblgetid", [&] { return tvk_idtblgetid(0, id); });

    if (!fill_table('Q', SILENT)) return false;
    pos = 1;
    m = timed("tvk_polling", [&] { return tvk_polling(&pos, ANSWERING); });
    if (m.result != 0 || pos != 1) return fail("a silent station answered, or the round did not come round");
    r.floor_ms[1] = floor_poll_silent(t, SILENT);
    r.poll_silent.add(m.wall_ms / r.floor_ms[1]);
    return true;
}

bool run_receive(const line_timing &t, const files &f, results &r) {
    tvk_rcvprm p{};
    std::memcpy(p.station_id, SOURCE_ID, 6);
    p.file_count = 1;
    p.total_bytes = static_cast<int32_t>(f.served.size());
    unlink(f.received.c_str());
    progress_messages = 0;
    const measured m = timed("tvk_filerecv", [&] { return tvk_filerecv(f.received_dir.c_str(), &p); });
    deliver_last_messages();
    if (m.result != 0) return fail("the receive failed");
    if (read_all(f.received) != f.served) return fail("the received file differs from the served one");
    if (progress_messages != 1 + f.receive_blocks) return fail("the receive took another number of blocks");
    unlink(f.received.c_str());
    r.floor_ms[2] = floor_receive(t, f.receive_blocks);
    r.receive.add(m.wall_ms / r.floor_ms[2]);
    const double mib = static_cast<double>(f.served.size()) / MIB;
    r.receive_cpu.add(m.cpu_s / mib);
    r.receive_cpu_share.add(m.cpu_s / (m.wall_ms / 1000.0));
    return true;
}

measured send_one(const std::string &path, uint64_t size, int32_t kind) {
    tvk_sndprm p{};
    std::memcpy(p.station_id, TARGET_ID, 6);
    p.file_count = 1;
    p.total_bytes = static_cast<int32_t>(size);
    p.kind = kind;
    progress_messages = 0;
    const measured m = timed("tvk_filesend", [&] { return tvk_filesend(path.c_str(), &p); });
    deliver_last_messages();
    return m;
}

bool run_send(const line_timing &t, const files &f, results &r) {
    const measured m = send_one(f.send, f.send_size, 0);
    if (m.result != 0) return fail("the binary send failed");
    if (progress_messages != 1 + f.send_blocks) return fail("the binary send took another number of blocks");
    r.floor_ms[3] = floor_send(t, f.send_blocks);
    r.send.add(m.wall_ms / r.floor_ms[3]);
    const double mib = static_cast<double>(f.send_size) / MIB;
    r.send_cpu.add(m.cpu_s / mib);
    r.send_cpu_share.add(m.cpu_s / (m.wall_ms / 1000.0));
    return true;
}

bool run_mot(const options &o, const line_timing &t, const files &f, results &r) {
    const measured m = send_one(f.mot, f.mot_size, 15);
    if (m.result != 0) return fail("the S-record send failed");
    if (progress_messages != 1 + f.mot_blocks) return fail("the S-record send took another number of blocks");
    r.floor_ms[4] = floor_send(t, f.mot_blocks);
    r.mot.add(m.wall_ms / r.floor_ms[4]);
    r.mot_cpu_per_byte.add(m.cpu_s / static_cast<double>(f.mot_size));
    const double ref = srec_cat_cpu_s(o, f.mot);
    if (ref <= 0) return fail("srec_cat could not be run on the S-record file");
    r.srec_cat_cpu_per_byte.add(ref / static_cast<double>(f.mot_size));
    return true;
}

// The other exported calls, so that every one of them is counted.
bool run_rest(const files &f) {
    const measured m = send_one(f.config, file_size(f.config), 0);
    if (m.result != 0) return fail("the configuration send failed");
    counted("tvk_geterrinf", [] { return tvk_geterrinf(); });
    char name[256];
    counted("tvk_getcomfname", [&] { return tvk_getcomfname(name); });
    tvk_discprm d{};
    std::memcpy(d.station_id, TARGET_ID, 6);
    if (counted("tvk_disconnect", [&] { return tvk_disconnect(0, &d); }) != 0) return fail("the disconnect failed");
    if (counted("tvk_disconnect", [&] { return tvk_disconnect(1, nullptr); }) != 0)
        return fail("the disconnect of all failed");
    return true;
}

// Waiting for a station that never answers: the request goes out, the
// receive deadline (twice the reply timeout) passes once and once more for
// every retry, DLE EOT ends it.
bool run_idle(const files &f, results &r) {
    tvk_rcvprm p{};
    std::memcpy(p.station_id, station_id('Q', 1).c_str(), 6);
    p.file_count = 1;
    p.total_bytes = 0;
    const measured m = timed("tvk_filerecv", [&] { return tvk_filerecv(f.received_dir.c_str(), &p); });
    if (m.result != -1 || !(tvk_geterrinf() & TVK_ERR_NORESP)) return fail("the silent station answered");
    if (m.wall_ms < IDLE_WAIT_MS) return fail("the idle receive ended before its deadlines");
    r.idle_share.add(m.cpu_s / (m.wall_ms / 1000.0));
    return true;
}

bool run_once(const options &o, const line_timing &t, const files &f, results &r) {
    if (wants(o, "poll") && !run_polls(t, r)) return false;
    if (wants(o, "receive") && !run_receive(t, f, r)) return false;
    if (wants(o, "send") && !run_send(t, f, r)) return false;
    if (wants(o, "mot") && !run_mot(o, t, f, r)) return false;
    if (wants(o, "alloc") && !run_rest(f)) return false;
    if (wants(o, "idle") && !run_idle(f, r)) return false;
    return true;
}

// ---- report -------------------------------------------------------------------

// One line: the figure, min and median, the target and PASS/MISS judged on
// the median, and a note.
void line(const char *figure, const series &s, double scale, const char *unit, double target, const char *note) {
    if (s.empty()) return;
    const double mn = s.min() * scale, md = s.median() * scale;
    std::printf("%-34s %9.3f %9.3f  %-11s <= %-7g %-4s  %s\n", figure, mn, md, unit, target,
                md <= target ? "PASS" : "MISS", note);
}

void report(const options &o, const files &f, const results &r) {
    char note[160];
    std::printf("%-34s %9s %9s  %-11s    %-7s %-4s\n", "figure", "min", "median", "unit", "target", "");
    std::snprintf(note, sizeof note, "minimum %.0f ms; %d calls per run", r.floor_ms[0], POLL_ROUNDS);
    line("poll, 16 answering stations", r.poll_answering, 1, "x minimum", 1.01, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms (poll timeout %d ms)", r.floor_ms[1], POLL_TIMEOUT_MS);
    line("poll, 128 silent stations", r.poll_silent, 1, "x minimum", 1.01, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks", r.floor_ms[2], f.receive_blocks);
    line("receive 1 MiB", r.receive, 1, "x minimum", 1.02, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks", r.floor_ms[3], f.send_blocks);
    line("send 1 MiB binary", r.send, 1, "x minimum", 1.02, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks of %llu bytes of S-records", r.floor_ms[4],
                  f.mot_blocks, static_cast<unsigned long long>(f.mot_size));
    line("send .MOT", r.mot, 1, "x minimum", 1.02, note);
    if (!r.receive_cpu.empty()) {
        std::snprintf(note, sizeof note, "%.2f %% of the call's wall time (median)", 100 * r.receive_cpu_share.median());
        line("host CPU, receive", r.receive_cpu, 1, "CPU-s/MiB", 0.35, note);
    }
    if (!r.send_cpu.empty()) {
        std::snprintf(note, sizeof note, "%.2f %% of the call's wall time (median)", 100 * r.send_cpu_share.median());
        line("host CPU, send", r.send_cpu, 1, "CPU-s/MiB", 0.35, note);
    }
    if (!r.mot_cpu_per_byte.empty()) {
        series ratio;
        for (size_t i = 0; i < r.mot_cpu_per_byte.v.size(); ++i)
            ratio.add(r.mot_cpu_per_byte.v[i] / r.srec_cat_cpu_per_byte.v[i]);
        std::snprintf(note, sizeof note, "host %.1f ns/byte, srec_cat %.1f ns/byte (medians, same file)",
                      1e9 * r.mot_cpu_per_byte.median(), 1e9 * r.srec_cat_cpu_per_byte.median());
        line(".MOT send CPU / srec_cat CPU", ratio, 1, "x srec_cat", 2, note);
    }
    if (wants(o, "alloc")) {
        uint64_t most = 0;
        long calls = 0;
        const char *worst = "";
        for (const call_allocs &c : alloc_table) {
            calls += c.calls;
            if (c.most > most) {
                most = c.most;
                worst = c.name;
            }
        }
        std::snprintf(note, sizeof note, "%zu functions, %ld calls%s%s", alloc_table.size(), calls,
                      most ? "; most in " : "", worst);
        const auto n = static_cast<unsigned long long>(most);
        std::printf("%-34s %9llu %9llu  %-11s <= %-7d %-4s  %s\n", "heap allocations per exported call", n, n,
                    "allocs/call", 0, most == 0 ? "PASS" : "MISS", note);
        for (const call_allocs &c : alloc_table)
            if (c.most)
                std::printf("    %-30s %llu allocation%s in one call (%ld calls)\n", c.name,
                            static_cast<unsigned long long>(c.most), c.most == 1 ? "" : "s", c.calls);
    }
    if (!r.idle_share.empty()) {
        series pct;
        for (double x : r.idle_share.v) pct.add(100 * x);
        std::snprintf(note, sizeof note, "CPU / wall of a %d ms wait for a silent station", IDLE_WAIT_MS);
        line("idle receive CPU share", pct, 1, "% of a core", 1, note);
    }
}

// ---- set-up -------------------------------------------------------------------

// The counter counts: allocations made on purpose between the markers are
// seen, the C library's own among them (a FILE, a directory stream), and
// nothing is seen outside.
bool counter_self_check() {
    void *(*volatile allocate)(size_t) = std::malloc;
    counting_begin();
    void *a = allocate(64);
    int *b = new int(7);
    std::FILE *fp = std::fopen("/dev/null", "rb");
    DIR *dir = opendir(".");
    alloc_counts c = counting_end();
    if (dir) closedir(dir);
    if (fp) std::fclose(fp);
    delete b;
    std::free(a);
    const bool seen = c.allocations >= 4 && fp && dir;
    counting_begin();
    alloc_counts none = counting_end();
    std::printf("%-34s %9llu of at least 4 deliberate allocations seen, %llu outside: %s\n",
                "allocation counter self-check", static_cast<unsigned long long>(c.allocations),
                static_cast<unsigned long long>(none.allocations), seen && none.allocations == 0 ? "OK" : "FAILED");
    return seen && none.allocations == 0;
}

void print_station_config(const options &o) {
    std::printf("# stations for line_bench (answer delay %d ms)\n", o.delay_ms);
    for (int i = 1; i <= ANSWERING; ++i) std::printf("station %s,delay=%d\n", station_id('P', i).c_str(), o.delay_ms);
    std::printf("station %s,serve=%s/serve,delay=%d\n", SOURCE_ID, o.data.c_str(), o.delay_ms);
    std::printf("station %s,delay=%d\n", TARGET_ID, o.delay_ms);
}

int usage(const char *msg) {
    std::fprintf(stderr, "line_bench: %s\n", msg);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--device") o.device = value();
        else if (a == "--data") o.data = value();
        else if (a == "--delay") o.delay_ms = std::atoi(value().c_str());
        else if (a == "--runs") o.runs = std::atoi(value().c_str());
        else if (a == "--srec-cat") o.srec_cat = value();
        else if (a == "--line-name") o.line_name = value();
        else if (a == "--station-config") o.station_config = true;
        else if (a == "--figures") {
            o.figures.clear();
            std::string list = value() + ",";
            for (size_t p; (p = list.find(',')) != std::string::npos; list.erase(0, p + 1))
                if (p) o.figures.insert(list.substr(0, p));
        } else return usage(("unknown option " + a).c_str());
    }
    if (o.data.empty()) return usage("--data DIR is required");
    if (o.delay_ms < 0 || o.runs < 1) return usage("--delay must be >= 0 and --runs >= 1");
    if (o.station_config) {
        print_station_config(o);
        return 0;
    }
    if (o.device.empty()) return usage("--device PATH is required");

    files f;
    f.serve = o.data + "/serve/BIG.DAT";
    f.send = o.data + "/send/BIG.BIN";
    f.mot = o.data + "/mot/PROG.MOT";
    f.config = o.data + "/cfg/CONFIG.VQX";
    f.received_dir = o.data + "/received";
    f.received = f.received_dir + "/BIG.DAT";
    mkdir(f.received_dir.c_str(), 0755);
    f.served = read_all(f.serve);
    f.send_size = file_size(f.send);
    f.mot_size = file_size(f.mot);
    f.receive_blocks = binary_blocks(f.served.size());
    f.send_blocks = binary_blocks(f.send_size);
    f.mot_blocks = srecord_blocks(f.mot);
    if (f.served.empty() || f.send_size == 0 || f.mot_blocks < 1 || file_size(f.config) == 0)
        return usage("the files under --data are missing (scripts/bench makes them)");

    const line_timing t{static_cast<double>(o.delay_ms), static_cast<double>(POLL_TIMEOUT_MS)};
    std::printf("line %s (%s), station answer delay %d ms, %d run%s; min and median over the runs, "
                "PASS or MISS on the median\n",
                o.device.c_str(), o.line_name.c_str(), o.delay_ms, o.runs, o.runs == 1 ? "" : "s");
    std::fflush(stdout);
    if (wants(o, "alloc") && !counter_self_check()) return 1;
    alloc_table.reserve(32);

    results r;
    if (!open_line(o)) return 1;
    for (int run = 1; run <= o.runs; ++run) {
        const double t0 = now_ms();
        if (!run_once(o, t, f, r)) {
            tvk_close();
            return 1;
        }
        std::fprintf(stderr, "line_bench: run %d of %d done in %.1f s\n", run, o.runs, (now_ms() - t0) / 1000);
    }
    counted("tvk_stopreq", [] { return tvk_stopreq(); });  // nothing runs any more that it could stop
    close_line();
    report(o, f, r);
    return 0;
}
