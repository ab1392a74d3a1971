// The DLL as Windows applications use it, run under Wine against
// tarvik-station: a poll of the answering stations, the receive of 1 MiB
// and the send of 1 MiB, each timed against its analytic minimum
// (bench/line_floor.h: the line itself is a pseudo-terminal that costs
// nothing), and the CPU time per MiB of this process and of the Wine server
// together, since under Wine every device call is a round trip through the
// server. scripts/bench --line wine maps COM1 to the station's
// pseudo-terminal, starts a Wine server of its own and runs this:
//
//   wine_bench.exe --data WINDIR --wineserver PID [--baud 9600|19200]
//                  [--delay MS] [--runs N] [--figures poll,receive,send]
//
// WINDIR (Windows path, Z:\...) holds serve\BIG.DAT (served by SRC001) and
// send\BIG.BIN; files are received into WINDIR\received. CPU times are read
// as Wine reports them for this process (GetProcessTimes, every thread) and
// from Linux's /proc/PID/stat through Wine's Z: drive for the server, both
// in clock ticks of 10 ms.
// Exit status: 0 when every figure was measured, 1 when a measurement could
// not be made, 2 for a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/line_floor.h"
#include "bench/send_blocks.h"
#include "tarvik32.h"

namespace {

using namespace tvk::bench;

constexpr int ANSWERING = 16;   // stations P00001.. that answer the poll
constexpr int POLL_ROUNDS = 4;  // polls per run: each is short
constexpr const char *SOURCE_ID = "SRC001";
constexpr const char *TARGET_ID = "DST001";
constexpr int POLL_TIMEOUT_MS = 30;
constexpr int REPLY_TIMEOUT_MS = 500;
constexpr int RETRY_LIMIT = 3;
constexpr double MIB = 1024.0 * 1024.0;
constexpr double CLOCK_TICK_S = 0.01;  // USER_HZ of /proc/<pid>/stat

struct options {
    std::string data;
    int baud = 9600;
    int delay_ms = 5;
    int runs = 3;
    unsigned long wineserver = 0;
    std::set<std::string> figures{"poll", "receive", "send"};
};

bool wants(const options &o, const char *f) { return o.figures.count(f) != 0; }

double now_ms() {
    static LARGE_INTEGER freq{};
    if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

// utime + stime of a Linux process in seconds, from its /proc/<pid>/stat
// (fields 14 and 15, counted after the command name in parentheses); < 0
// when it cannot be read.
double proc_cpu_s(const std::string &stat_path) {
    std::FILE *f = std::fopen(stat_path.c_str(), "rb");
    if (!f) return -1;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')');
    if (!p) return -1;
    unsigned long long utime = 0, stime = 0;
    // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) * CLOCK_TICK_S;
}

// This process's user and kernel time, every thread (Wine reads it from
// /proc/<its Linux pid>/stat; a path to /proc/self would be opened by the
// Wine server, which opens files for its clients, and name the server).
double process_cpu_s() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto seconds = [](const FILETIME &f) {
        return static_cast<double>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

struct cpu_clocks {
    std::string server;  // the Wine server's /proc/<pid>/stat, as a Windows path
    double host_s() const { return process_cpu_s(); }
    double server_s() const { return proc_cpu_s(server); }
};

struct measured {
    int32_t result;
    double wall_ms, host_cpu_s, server_cpu_s;
};

template <class Call>
measured timed(const cpu_clocks &clocks, Call &&call) {
    const double h0 = clocks.host_s(), s0 = clocks.server_s(), t0 = now_ms();
    const int32_t r = call();
    const double t1 = now_ms(), h1 = clocks.host_s(), s1 = clocks.server_s();
    return {r, t1 - t0, h1 - h0, s1 - s0};
}

bool fail(const char *what) {
    std::fprintf(stderr, "wine_bench: %s (error word 0x%04x)\n", what, static_cast<unsigned>(tvk_geterrinf()));
    return false;
}

std::vector<char> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct results {
    series poll, receive, send;                        // wall / minimum
    series receive_cpu, send_cpu;                      // host + server CPU-s per MiB
    series receive_host, receive_server, send_host, send_server;
    double floor_ms[3] = {};
};

struct files {
    std::string served_path, send_path, received_dir, received;
    std::vector<char> served;
    uint64_t send_size = 0;
    long receive_blocks = 0, send_blocks = 0;
};

bool run_polls(const cpu_clocks &clocks, const line_timing &t, results &r) {
    tvk_idtblclr();
    for (int i = 1; i <= ANSWERING; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "P%05d", i);
        if (tvk_idtbladd(id) != 0) return fail("tvk_idtbladd");
    }
    r.floor_ms[0] = floor_poll_answering(t, ANSWERING);
    for (int i = 0; i < POLL_ROUNDS; ++i) {
        int32_t pos = 1;
        const measured m = timed(clocks, [&] { return tvk_polling(&pos, ANSWERING); });
        if (m.result != ANSWERING || pos != 1) return fail("not every station answered the poll");
        r.poll.add(m.wall_ms / r.floor_ms[0]);
    }
    return true;
}

bool run_receive(const cpu_clocks &clocks, const line_timing &t, const files &f, results &r) {
    tvk_rcvprm p{};
    std::memcpy(p.station_id, SOURCE_ID, 6);
    p.file_count = 1;
    p.total_bytes = static_cast<int32_t>(f.served.size());
    DeleteFileA(f.received.c_str());
    const measured m = timed(clocks, [&] { return tvk_filerecv(f.received_dir.c_str(), &p); });
    if (m.result != 0) return fail("the receive failed");
    if (read_all(f.received) != f.served) return fail("the received file differs from the served one");
    DeleteFileA(f.received.c_str());
    r.floor_ms[1] = floor_receive(t, f.receive_blocks);
    r.receive.add(m.wall_ms / r.floor_ms[1]);
    const double mib = static_cast<double>(f.served.size()) / MIB;
    r.receive_cpu.add((m.host_cpu_s + m.server_cpu_s) / mib);
    r.receive_host.add(m.host_cpu_s / mib);
    r.receive_server.add(m.server_cpu_s / mib);
    return true;
}

bool run_send(const cpu_clocks &clocks, const line_timing &t, const files &f, results &r) {
    tvk_sndprm p{};
    std::memcpy(p.station_id, TARGET_ID, 6);
    p.file_count = 1;
    p.total_bytes = static_cast<int32_t>(f.send_size);
    const measured m = timed(clocks, [&] { return tvk_filesend(f.send_path.c_str(), &p); });
    if (m.result != 0) return fail("the send failed");
    r.floor_ms[2] = floor_send(t, f.send_blocks);
    r.send.add(m.wall_ms / r.floor_ms[2]);
    const double mib = static_cast<double>(f.send_size) / MIB;
    r.send_cpu.add((m.host_cpu_s + m.server_cpu_s) / mib);
    r.send_host.add(m.host_cpu_s / mib);
    r.send_server.add(m.server_cpu_s / mib);
    return true;
}

void report(const options &o, const files &f, const results &r) {
    char note[160];
    print_figure_header();
    std::snprintf(note, sizeof note, "minimum %.0f ms; %d calls per run", r.floor_ms[0], POLL_ROUNDS);
    print_figure("DLL poll, 16 answering stations", r.poll, 1, "x minimum", 1.02, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks", r.floor_ms[1], f.receive_blocks);
    print_figure("DLL receive 1 MiB", r.receive, 1, "x minimum", 1.02, note);
    std::snprintf(note, sizeof note, "minimum %.0f ms, %ld blocks", r.floor_ms[2], f.send_blocks);
    print_figure("DLL send 1 MiB", r.send, 1, "x minimum", 1.02, note);
    if (!r.receive_cpu.empty()) {
        std::snprintf(note, sizeof note, "host %.3f + Wine server %.3f (medians)", r.receive_host.median(),
                      r.receive_server.median());
        print_figure("DLL CPU per MiB received", r.receive_cpu, 1, "CPU-s/MiB", 1, note);
    }
    if (!r.send_cpu.empty()) {
        std::snprintf(note, sizeof note, "host %.3f + Wine server %.3f (medians)", r.send_host.median(),
                      r.send_server.median());
        print_figure("DLL CPU per MiB sent", r.send_cpu, 1, "CPU-s/MiB", 1, note);
    }
    (void)o;
}

int usage(const char *msg) {
    std::fprintf(stderr, "wine_bench: %s\n", msg);
    return 2;
}

int32_t baud_index(int baud) {
    constexpr int table[] = {1200, 2400, 4800, 9600, 19200};
    for (int32_t i = 0; i < 5; ++i)
        if (table[i] == baud) return i;
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--data") o.data = value();
        else if (a == "--baud") o.baud = std::atoi(value().c_str());
        else if (a == "--delay") o.delay_ms = std::atoi(value().c_str());
        else if (a == "--runs") o.runs = std::atoi(value().c_str());
        else if (a == "--wineserver") o.wineserver = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--figures") {
            o.figures.clear();
            std::string list = value() + ",";
            for (size_t p; (p = list.find(',')) != std::string::npos; list.erase(0, p + 1))
                if (p) o.figures.insert(list.substr(0, p));
        } else return usage(("unknown option " + a).c_str());
    }
    if (o.data.empty() || o.wineserver == 0) return usage("--data WINDIR and --wineserver PID are required");
    if (baud_index(o.baud) < 0 || o.delay_ms < 0 || o.runs < 1)
        return usage("--baud must be 1200..19200, --delay >= 0, --runs >= 1");

    cpu_clocks clocks;
    clocks.server = "Z:\\proc\\" + std::to_string(o.wineserver) + "\\stat";
    if (clocks.host_s() < 0 || clocks.server_s() < 0)
        return usage("/proc of this process or of the Wine server cannot be read through Z:");

    files f;
    f.served_path = o.data + "\\serve\\BIG.DAT";
    f.send_path = o.data + "\\send\\BIG.BIN";
    f.received_dir = o.data + "\\received";
    f.received = f.received_dir + "\\BIG.DAT";
    CreateDirectoryA(f.received_dir.c_str(), nullptr);
    f.served = read_all(f.served_path);
    f.send_size = read_all(f.send_path).size();
    if (f.served.empty() || f.send_size == 0) return usage("the files under --data are missing");
    f.receive_blocks = binary_blocks(f.served.size());
    f.send_blocks = binary_blocks(f.send_size);

    std::printf("DLL under Wine, COM1 at %d baud, station answer delay %d ms, %d run%s; min and median over "
                "the runs, PASS or MISS on the median\n",
                o.baud, o.delay_ms, o.runs, o.runs == 1 ? "" : "s");
    std::fflush(stdout);

    tvk_comprm s{};
    s.baud_index = baud_index(o.baud);
    s.stop_bits = 1;
    s.poll_timeout = POLL_TIMEOUT_MS;
    s.reply_timeout = REPLY_TIMEOUT_MS;
    s.retry_limit = RETRY_LIMIT;
    if (tvk_open(0, &s) != 0) return fail("COM1 cannot be opened"), 1;

    const line_timing t{static_cast<double>(o.delay_ms), static_cast<double>(POLL_TIMEOUT_MS)};
    results r;
    for (int run = 1; run <= o.runs; ++run) {
        const double t0 = now_ms();
        const bool ok = (!wants(o, "poll") || run_polls(clocks, t, r)) &&
                        (!wants(o, "receive") || run_receive(clocks, t, f, r)) &&
                        (!wants(o, "send") || run_send(clocks, t, f, r));
        if (!ok) {
            tvk_close();
            return 1;
        }
        std::fprintf(stderr, "wine_bench: run %d of %d done in %.1f s\n", run, o.runs, (now_ms() - t0) / 1000);
    }
    tvk_close();
    report(o, f, r);
    return 0;
}
