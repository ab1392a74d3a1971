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
//   line_bench --device /tmp/paced --data DIR --paced-baud B --paced-shared FILE
//              --paced-log FILE [--runs N]      (the figure paced: bench/paced_line.h)
//
// DIR holds serve/BIG.DAT (served by SRC001), send/BIG.BIN, mot/PROG.MOT with
// mot/PROG.MAP, cfg/CONFIG.VQX, and for the paced line paced/b1, paced/b2048,
// paced/b4190 (one file each, served in blocks of that size by PB0001,
// PB2048, PB4190) and paced/send/PACED.BIN; files are received into
// DIR/received.
// Exit status: 0 when every figure was measured (whether or not it meets its
// target), 1 when a measurement could not be made, 2 for a usage error.
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "bench/figures.h"
#include "bench/line_floor.h"
#include "bench/paced_line.h"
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
constexpr int RETRY_LIMIT = 3;               // retries per exchange
// The idle wait: a receive from a silent station with a long reply timeout
// and no retry, so that the call is one deadline of waiting between the
// request and the closing EOT.
constexpr int IDLE_REPLY_TIMEOUT_MS = 5000;
constexpr int IDLE_WAIT_MS = 2 * IDLE_REPLY_TIMEOUT_MS;
constexpr double MIB = 1024.0 * 1024.0;

// The paced line's stations, each serving one file in blocks of its size.
// The files take some 15 s of line time each: 16 KiB up to 19200 baud,
// 128 KiB above (a file's own costs, its creation and the flush to the disk
// of its last block, stay small beside its blocks' either way).
struct paced_source {
    const char *id;
    int block;
    const char *dir;   // under DIR/paced
    const char *name;  // the file it serves
};
constexpr int PACED_RECEIVES = 3;
constexpr paced_source PACED_SOURCES[2][PACED_RECEIVES] = {
    {{"PB0001", 1, "b1", "B1.DAT"}, {"PB2048", 2048, "b2048", "B2048.DAT"}, {"PB4190", 4190, "b4190", "B4190.DAT"}},
    {{"PB0001", 1, "b1", "B1.DAT"}, {"PF2048", 2048, "f2048", "F2048.DAT"}, {"PF4190", 4190, "f4190", "F4190.DAT"}},
};
constexpr const char *PACED_SEND[2] = {"send/PACED.BIN", "send/PACEDF.BIN"};
constexpr int PACED_CASES = PACED_RECEIVES + 1;  // the receives, then the send
constexpr double PACED_EFFICIENCY = 0.998;  // target at 2048 and 4190 bytes
constexpr int LINE_BITS = 10;               // 8N1: start, 8 data bits, stop

// ---- options ----------------------------------------------------------------

struct options {
    std::string device, data, srec_cat = "srec_cat", line_name = "pseudo-terminal";
    std::string paced_shared, paced_log;  // the paced line's shared file and unit log
    long paced_baud = 0;                  // the paced line's speed; 0: not a paced line
    int delay_ms = 5;
    int runs = 3;
    std::set<std::string> figures{"poll", "receive", "send", "mot", "alloc", "idle"};
    bool station_config = false;
};

bool wants(const options &o, const char *f) { return o.figures.count(f) != 0; }

// ---- samples ----------------------------------------------------------------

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

// Counts the calling thread's system calls (the kernel's raw_syscalls:sys_enter
// tracepoint through perf_event_open). Needs the right to read tracepoints
// (root, or kernel.perf_event_paranoid at -1); ok() is false without it.
class syscall_counter {
public:
    syscall_counter() {
        std::ifstream id_file("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id");
        unsigned long long id = 0;
        if (!(id_file >> id)) return;
        perf_event_attr a{};
        a.type = PERF_TYPE_TRACEPOINT;
        a.size = sizeof a;
        a.config = id;
        a.disabled = 1;
        a.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
    }
    ~syscall_counter() {
        if (fd_ >= 0) close(fd_);
    }
    syscall_counter(const syscall_counter &) = delete;
    syscall_counter &operator=(const syscall_counter &) = delete;
    bool ok() const { return fd_ >= 0; }
    void start() {
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    // The count since start(); the call that stops it is not counted.
    uint64_t stop() {
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        uint64_t n = 0;
        if (read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
        return n > 0 ? n - 1 : 0;  // the first ioctl after the enable is counted
    }

private:
    int fd_ = -1;
};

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

// The line's settings: the bench's timeouts, or those of the idle wait.
bool open_line(const options &o, bool idle = false) {
    tvk_comprm s{};
    // 19200, the fastest the library takes: a pseudo-terminal does not
    // throttle anyway, and a paced line faster than that is driven at it.
    s.baud_index = o.paced_baud == 9600 ? 3 : 4;
    s.data_bits_index = 0;
    s.parity = 0;
    s.stop_bits = 1;
    s.poll_timeout = POLL_TIMEOUT_MS;
    s.reply_timeout = idle ? IDLE_REPLY_TIMEOUT_MS : REPLY_TIMEOUT_MS;
    s.retry_limit = idle ? 0 : RETRY_LIMIT;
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
    series idle_syscalls;                                    // system calls per second of the same wait
    double floor_ms[5] = {};                                 // the minimum of each exchange
    // The paced line, per case (the receives of PACED_SOURCES, then the send):
    series paced_efficiency[PACED_CASES];  // ceiling / wall
    series paced_strict[PACED_CASES];      // the strict ceiling / wall (paced_line.h)
    series paced_station_late_ms;          // the station's answers after d, median per call
    series paced_cpu_share[PACED_CASES];   // CPU / wall
    series paced_relay_late_ms;            // the relay's own lateness at the end of a unit, worst per call
    double paced_ceiling_ms[PACED_CASES] = {};
    long paced_units[PACED_CASES] = {};
};

struct files {
    std::string serve, send, mot, config, received_dir, received;
    std::string paced_serve[2][PACED_RECEIVES], paced_send[2];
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

// Waiting for a station that never answers: the line reopened with the idle
// wait's timeouts, the request goes out, the receive deadline (twice the
// reply timeout) passes, DLE EOT ends it; then the line as before.
bool run_idle(const options &o, const files &f, results &r) {
    close_line();
    if (!open_line(o, true)) return false;
    tvk_rcvprm p{};
    std::memcpy(p.station_id, station_id('Q', 1).c_str(), 6);
    p.file_count = 1;
    p.total_bytes = 0;
    static syscall_counter syscalls;
    if (syscalls.ok()) syscalls.start();
    const measured m = timed("tvk_filerecv", [&] { return tvk_filerecv(f.received_dir.c_str(), &p); });
    const uint64_t calls = syscalls.ok() ? syscalls.stop() : 0;
    const bool no_answer = m.result == -1 && (tvk_geterrinf() & TVK_ERR_NORESP);
    if (!no_answer) fail("the silent station answered");
    close_line();
    if (!open_line(o) || !no_answer) return false;
    if (m.wall_ms < IDLE_WAIT_MS) return fail("the idle receive ended before its deadlines");
    r.idle_share.add(m.cpu_s / (m.wall_ms / 1000.0));
    if (syscalls.ok()) r.idle_syscalls.add(static_cast<double>(calls) / (m.wall_ms / 1000.0));
    return true;
}

// ---- the paced line --------------------------------------------------------

// The relay's shared file and its unit log, read between the calls.
struct paced_view {
    const paced_shared *shared = nullptr;
    std::ifstream log;
    bool open(const options &o) {
        const int fd = ::open(o.paced_shared.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        void *m = mmap(nullptr, sizeof(paced_shared), PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED) return false;
        shared = static_cast<const paced_shared *>(m);
        log.open(o.paced_log);
        return static_cast<bool>(log);
    }
    // The units logged since the last call; first waits (outside any timed
    // call, 2 s at most) until nothing is left on the wire.
    std::vector<line_unit> take_units() {
        for (int i = 0; i < 2000 && !shared->quiet.load(); ++i) usleep(1000);
        std::vector<line_unit> units;
        log.clear();
        std::string text;
        while (std::getline(log, text)) {
            line_unit u;
            if (parse_unit(text.c_str(), u)) units.push_back(u);
        }
        log.clear();
        return units;
    }
};

// One paced exchange: its efficiency against the ceiling of the units it put
// on the line, and the host's CPU share.
template <class Call>
bool paced_case(const options &o, paced_view &view, int index, results &r, Call &&call) {
    view.take_units();  // whatever came before
    const measured m = call();
    if (m.result != 0) return fail("a transfer on the paced line failed");
    const std::vector<line_unit> units = view.take_units();
    const double char_ms = LINE_BITS * 1000.0 / static_cast<double>(o.paced_baud);
    const double ceiling = line_ceiling_ms(units, char_ms, o.delay_ms, false);
    const double strict = line_ceiling_ms(units, char_ms, o.delay_ms, true);
    if (ceiling <= 0) return fail("the paced exchange did not take turns on the line (a repeat?)");
    r.paced_ceiling_ms[index] = ceiling;
    r.paced_units[index] = static_cast<long>(units.size());
    r.paced_efficiency[index].add(ceiling / m.wall_ms);
    r.paced_strict[index].add(strict / m.wall_ms);
    r.paced_cpu_share[index].add(m.cpu_s / (m.wall_ms / 1000.0));
    double worst = 0;
    series station_late;
    for (size_t i = 0; i < units.size(); ++i) {
        worst = std::max(worst, units[i].late_ns / 1e6);
        if (i > 0 && !units[i].host) {
            const double start_ns = units[i].end_ns - static_cast<double>(units[i].bytes) * char_ms * 1e6;
            station_late.add((start_ns - units[i - 1].end_ns) / 1e6 - o.delay_ms);
        }
    }
    r.paced_relay_late_ms.add(worst);
    if (!station_late.empty()) r.paced_station_late_ms.add(station_late.median());
    return true;
}

// The file set for the line's speed (PACED_SOURCES).
int paced_set(const options &o) { return o.paced_baud > 19200 ? 1 : 0; }

bool run_paced(const options &o, paced_view &view, const files &f, results &r) {
    for (int i = 0; i < PACED_RECEIVES; ++i) {
        const paced_source &src = PACED_SOURCES[paced_set(o)][i];
        const std::vector<char> served = read_all(f.paced_serve[paced_set(o)][i]);
        const std::string received = f.received_dir + "/" + src.name;
        unlink(received.c_str());
        tvk_rcvprm p{};
        std::memcpy(p.station_id, src.id, 6);
        p.file_count = 1;
        p.total_bytes = static_cast<int32_t>(served.size());
        if (!paced_case(o, view, i, r, [&] {
                return timed("tvk_filerecv", [&] { return tvk_filerecv(f.received_dir.c_str(), &p); });
            }))
            return false;
        deliver_last_messages();
        if (read_all(received) != served) return fail("a file received on the paced line differs from the served one");
        unlink(received.c_str());
    }
    const std::string &send = f.paced_send[paced_set(o)];
    const uint64_t size = file_size(send);
    if (!paced_case(o, view, PACED_CASES - 1, r, [&] { return send_one(send, size, 0); })) return false;
    deliver_last_messages();
    return true;
}

bool run_once(const options &o, const line_timing &t, const files &f, results &r) {
    if (wants(o, "poll") && !run_polls(t, r)) return false;
    if (wants(o, "receive") && !run_receive(t, f, r)) return false;
    if (wants(o, "send") && !run_send(t, f, r)) return false;
    if (wants(o, "mot") && !run_mot(o, t, f, r)) return false;
    if (wants(o, "alloc") && !run_rest(f)) return false;
    if (wants(o, "idle") && !run_idle(o, f, r)) return false;
    return true;
}

// ---- report -------------------------------------------------------------------

void report(const options &o, const files &f, const results &r) {
    char note[160];
    print_figure_header();
    std::snprintf(note, sizeof note, "minimum %.0f ms; %d calls per run", r.floor_ms[0], POLL_ROUNDS);
    print_figure("poll, 16 answering stations", r.poll_answering, 1, "x minimum", 1.005, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms (poll timeout %d ms)", r.floor_ms[1], POLL_TIMEOUT_MS);
    print_figure("poll, 128 silent stations", r.poll_silent, 1, "x minimum", 1.005, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks", r.floor_ms[2], f.receive_blocks);
    print_figure("receive 1 MiB", r.receive, 1, "x minimum", 1.005, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks", r.floor_ms[3], f.send_blocks);
    print_figure("send 1 MiB binary", r.send, 1, "x minimum", 1.005, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks of %llu bytes of S-records", r.floor_ms[4],
                  f.mot_blocks, static_cast<unsigned long long>(f.mot_size));
    print_figure("send .MOT", r.mot, 1, "x minimum", 1.02, note);
    if (!r.receive_cpu.empty()) {
        std::snprintf(note, sizeof note, "%.2f %% of the call's wall time (median)", 100 * r.receive_cpu_share.median());
        print_figure("host CPU, receive", r.receive_cpu, 1, "CPU-s/MiB", 0.35, note);
    }
    if (!r.send_cpu.empty()) {
        std::snprintf(note, sizeof note, "%.2f %% of the call's wall time (median)", 100 * r.send_cpu_share.median());
        print_figure("host CPU, send", r.send_cpu, 1, "CPU-s/MiB", 0.35, note);
    }
    if (!r.mot_cpu_per_byte.empty()) {
        series ratio;
        for (size_t i = 0; i < r.mot_cpu_per_byte.v.size(); ++i)
            ratio.add(r.mot_cpu_per_byte.v[i] / r.srec_cat_cpu_per_byte.v[i]);
        std::snprintf(note, sizeof note, "host %.1f ns/byte, srec_cat %.1f ns/byte (medians, same file)",
                      1e9 * r.mot_cpu_per_byte.median(), 1e9 * r.srec_cat_cpu_per_byte.median());
        print_figure(".MOT send CPU / srec_cat CPU", ratio, 1, "x srec_cat", 2, note);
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
        std::printf("%-40s %9llu %9llu  %-11s <= %-7d %-4s  %s\n", "heap allocations per exported call", n, n,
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
        print_figure("idle receive CPU share", pct, 1, "% of a core", 0.1, note);
    }
    if (!r.idle_syscalls.empty()) {
        std::snprintf(note, sizeof note, "the calling thread's system calls over the same wait, by perf");
        print_figure("idle receive system calls", r.idle_syscalls, 1, "per second", 5, note);
    } else if (wants(o, "idle")) {
        std::printf("%-40s not measured: the raw_syscalls tracepoint cannot be read (needs root)\n",
                    "idle receive system calls");
    }
}

void report_paced(const options &o, const results &r) {
    char figure[64], note[200];
    print_figure_header();
    const bool fast = o.paced_baud > 19200;
    for (int i = 0; i < PACED_CASES; ++i) {
        const bool send = i == PACED_CASES - 1;
        const int block = send ? 2048 : PACED_SOURCES[paced_set(o)][i].block;
        std::snprintf(figure, sizeof figure, "paced %ld: %s, %d-byte blocks", o.paced_baud, send ? "send" : "receive",
                      block);
        std::snprintf(note, sizeof note, "ceiling %.0f ms, %ld units; strict (station exactly on time): %.4f",
                      r.paced_ceiling_ms[i], r.paced_units[i], r.paced_strict[i].median());
        if (block == 1)
            print_value(figure, r.paced_efficiency[i], 1, "x ceiling", note);
        else
            print_figure(figure, r.paced_efficiency[i], 1, "x ceiling", PACED_EFFICIENCY, note, bound::at_least);
    }
    // The host's CPU share while the line streams: the receive of 2048-byte
    // blocks (the others in the note), and the send.
    std::snprintf(figure, sizeof figure, "paced %ld: host CPU, receive", o.paced_baud);
    std::snprintf(note, sizeof note, "receive of 2048-byte blocks; 1: %.3f %%, 4190: %.3f %% (medians)",
                  100 * r.paced_cpu_share[0].median(), 100 * r.paced_cpu_share[2].median());
    print_figure(figure, r.paced_cpu_share[1], 100, "% of a core", fast ? 1.5 : 0.5, note);
    std::snprintf(figure, sizeof figure, "paced %ld: host CPU, send", o.paced_baud);
    if (fast)
        print_value(figure, r.paced_cpu_share[3], 100, "% of a core", "the library driven at 19200, its fastest");
    else
        print_figure(figure, r.paced_cpu_share[3], 100, "% of a core", 0.5, "send of 2048-byte blocks");
    print_value("  station's answers after d", r.paced_station_late_ms, 1, "ms, median",
                "the station's and the relay's, left out of the ceiling");
    print_value("  relay lateness at a unit's end", r.paced_relay_late_ms, 1, "ms, worst",
                "the relay's own, left out of the ceiling");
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
    std::printf("%-40s %9llu of at least 4 deliberate allocations seen, %llu outside: %s\n",
                "allocation counter self-check", static_cast<unsigned long long>(c.allocations),
                static_cast<unsigned long long>(none.allocations), seen && none.allocations == 0 ? "OK" : "FAILED");
    return seen && none.allocations == 0;
}

void print_station_config(const options &o) {
    std::printf("# stations for line_bench (answer delay %d ms)\n", o.delay_ms);
    for (int i = 1; i <= ANSWERING; ++i) std::printf("station %s,delay=%d\n", station_id('P', i).c_str(), o.delay_ms);
    std::printf("station %s,serve=%s/serve,delay=%d\n", SOURCE_ID, o.data.c_str(), o.delay_ms);
    std::printf("station %s,delay=%d\n", TARGET_ID, o.delay_ms);
    // The station's writes reach the relay at once, so its own reply timeout
    // runs from there while its frame is still on the paced line (4.4 s for
    // 4190 bytes at 9600): give it room.
    for (int set = 0; set < 2; ++set)
        for (const paced_source &src : PACED_SOURCES[set])
            if (set == 0 || src.block != 1)  // the 1-byte blocks' station serves both
                std::printf("station %s,serve=%s/paced/%s,block=%d,delay=%d,timeout=20000\n", src.id,
                            o.data.c_str(), src.dir, src.block, o.delay_ms);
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
        else if (a == "--paced-baud") o.paced_baud = std::atol(value().c_str());
        else if (a == "--paced-shared") o.paced_shared = value();
        else if (a == "--paced-log") o.paced_log = value();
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
    for (int set = 0; set < 2; ++set) {
        for (int i = 0; i < PACED_RECEIVES; ++i)
            f.paced_serve[set][i] = o.data + "/paced/" + PACED_SOURCES[set][i].dir + "/" + PACED_SOURCES[set][i].name;
        f.paced_send[set] = o.data + "/paced/" + PACED_SEND[set];
    }
    if (f.served.empty() || f.send_size == 0 || f.mot_blocks < 1 || file_size(f.config) == 0)
        return usage("the files under --data are missing (scripts/bench makes them)");
    paced_view view;
    if (o.paced_baud > 0) {
        if (o.paced_shared.empty() || o.paced_log.empty()) return usage("--paced-baud needs --paced-shared and --paced-log");
        if (!view.open(o)) return usage("the paced line's shared file or log cannot be read");
        for (const std::string &p : f.paced_serve[paced_set(o)])
            if (file_size(p) == 0) return usage("the paced line's files are missing (scripts/bench makes them)");
        if (file_size(f.paced_send[paced_set(o)]) == 0) return usage("the paced line's file to send is missing");
        o.figures = {"paced"};
    }

    const line_timing t{static_cast<double>(o.delay_ms), static_cast<double>(POLL_TIMEOUT_MS)};
    std::printf("line %s (%s), station answer delay %d ms, %d run%s; min and median over the runs, "
                "PASS or MISS on the median\n",
                o.device.c_str(), o.line_name.c_str(), o.delay_ms, o.runs, o.runs == 1 ? "" : "s");
    if (o.paced_baud > 0)
        std::printf("paced at %ld baud (8N1) by the relay; the library set to %d baud\n", o.paced_baud,
                    o.paced_baud == 9600 ? 9600 : 19200);
    std::fflush(stdout);
    if (wants(o, "alloc") && !counter_self_check()) return 1;
    alloc_table.reserve(32);

    results r;
    if (!open_line(o)) return 1;
    for (int run = 1; run <= o.runs; ++run) {
        const double t0 = now_ms();
        if (!(o.paced_baud > 0 ? run_paced(o, view, f, r) : run_once(o, t, f, r))) {
            tvk_close();
            return 1;
        }
        std::fprintf(stderr, "line_bench: run %d of %d done in %.1f s\n", run, o.runs, (now_ms() - t0) / 1000);
    }
    counted("tvk_stopreq", [] { return tvk_stopreq(); });  // nothing runs any more that it could stop
    close_line();
    if (o.paced_baud > 0)
        report_paced(o, r);
    else
        report(o, f, r);
    return 0;
}
