// Several lines at once: 1, 4 and 16 handle lines (tarvik32_line.h), each
// against its own tarvik-station on its own pseudo-terminal and driven from
// a thread of its own, receive 1 MiB each at the same moment. Figures, each
// min and median over the runs: the wall time of a line's receive among N at
// once against one line receiving alone in the same run (the mean of the N
// lines; the slowest is noted), and the host's CPU-seconds per MiB
// (getrusage of each receiving thread). scripts/bench starts the stations
// and runs this; by hand:
//
//   lines_bench --devices PTY1,...,PTY16 --data DIR [--runs N] [--counts 1,4,16]
//
// DIR holds serve/BIG.DAT (served by SRC001 on every line); line k receives
// into DIR/received-k. Exit status: 0 when every figure was measured
// (whether or not it meets its target), 1 when one could not be, 2 for a
// usage error.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tarvik32_line.h"

namespace {

constexpr const char *SOURCE_ID = "SRC001";
constexpr double MIB = 1024.0 * 1024.0;
constexpr double TARGET_RATIO = 1.02;
constexpr double TARGET_CPU = 0.35;  // CPU-s per MiB, as for one line

struct series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double min() const { return *std::min_element(v.begin(), v.end()); }
    double median() const {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
};

double thread_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<char> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> split(const std::string &list) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= list.size()) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// One line: its handle, where it receives, and what its last receive took.
struct bench_line {
    tvk_line *handle = nullptr;
    std::string directory, received;
    long progress = 0;  // progress callbacks of the last receive
    int32_t result = 0;
    double wall_ms = 0, cpu_s = 0;
};

void count_progress(void *user, uint32_t, int32_t) { ++static_cast<bench_line *>(user)->progress; }

bool open_lines(std::vector<bench_line> &lines, const std::vector<std::string> &devices, const std::string &data) {
    tvk_comprm s{4, 0, 0, 1, 30, 500, 3, 0, 0};  // 19200 8N1, as line_bench
    for (size_t k = 0; k < devices.size(); ++k) {
        bench_line &l = lines[k];
        l.handle = tvk_line_new();
        if (!l.handle) return std::fprintf(stderr, "lines_bench: no memory for line %zu\n", k), false;
        tvk_line_setprogress(l.handle, count_progress, &l);
        if (tvk_line_open(l.handle, devices[k].c_str(), &s) != 0)
            return std::fprintf(stderr, "lines_bench: %s cannot be opened\n", devices[k].c_str()), false;
        l.directory = data + "/received-" + std::to_string(k + 1);
        l.received = l.directory + "/BIG.DAT";
        mkdir(l.directory.c_str(), 0755);
    }
    return true;
}

// The first `count` lines receive BIG.DAT at once, each on its own thread,
// all released together.
bool receive_at_once(std::vector<bench_line> &lines, size_t count, const std::vector<char> &served) {
    tvk_rcvprm p{};
    std::memcpy(p.station_id, SOURCE_ID, 6);
    p.file_count = 1;
    p.total_bytes = static_cast<int32_t>(served.size());
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t k = 0; k < count; ++k) {
        threads.emplace_back([&, k] {
            bench_line &l = lines[k];
            unlink(l.received.c_str());
            l.progress = 0;
            ++ready;
            while (!go.load()) std::this_thread::yield();
            const double cpu0 = thread_cpu_s(), t0 = now_ms();
            l.result = tvk_line_filerecv(l.handle, l.directory.c_str(), &p);
            l.wall_ms = now_ms() - t0;
            l.cpu_s = thread_cpu_s() - cpu0;
        });
    }
    while (ready.load() != count) std::this_thread::yield();
    go = true;
    for (std::thread &t : threads) t.join();
    for (size_t k = 0; k < count; ++k) {
        const bench_line &l = lines[k];
        if (l.result != 0)
            return std::fprintf(stderr, "lines_bench: line %zu: the receive failed (error word 0x%04x)\n", k + 1,
                                static_cast<unsigned>(tvk_line_geterrinf(l.handle))),
                   false;
        if (read_all(l.received) != served)
            return std::fprintf(stderr, "lines_bench: line %zu: the file differs from the served one\n", k + 1), false;
        if (l.progress < 2) return std::fprintf(stderr, "lines_bench: line %zu: no progress\n", k + 1), false;
        unlink(l.received.c_str());
    }
    return true;
}

void line_out(const std::string &figure, const series &s, const char *unit, double target, const std::string &note) {
    std::printf("%-34s %9.3f %9.3f  %-11s <= %-7g %-4s  %s\n", figure.c_str(), s.min(), s.median(), unit, target,
                s.median() <= target ? "PASS" : "MISS", note.c_str());
}

int usage(const char *msg) {
    std::fprintf(stderr, "lines_bench: %s\nusage: lines_bench --devices D1,D2,... --data DIR [--runs N] "
                 "[--counts 1,4,16]\n", msg);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> devices;
    std::string data;
    int runs = 3;
    std::vector<size_t> counts{1, 4, 16};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage(("missing value after " + a).c_str());
        const std::string v = argv[++i];
        if (a == "--devices") devices = split(v);
        else if (a == "--data") data = v;
        else if (a == "--runs") runs = std::max(1, std::atoi(v.c_str()));
        else if (a == "--counts") {
            counts.clear();
            for (const std::string &c : split(v)) counts.push_back(static_cast<size_t>(std::atoi(c.c_str())));
        } else return usage(("unknown option " + a).c_str());
    }
    if (data.empty() || devices.empty()) return usage("--devices and --data are needed");
    const size_t most = *std::max_element(counts.begin(), counts.end());
    if (most > devices.size() || std::find(counts.begin(), counts.end(), 0) != counts.end())
        return usage("each count needs as many devices");
    const std::vector<char> served = read_all(data + "/serve/BIG.DAT");
    if (served.empty()) return usage("DIR/serve/BIG.DAT is missing");
    const double mib = static_cast<double>(served.size()) / MIB;

    std::vector<bench_line> lines(most);
    devices.resize(most);
    if (!open_lines(lines, devices, data)) return 1;

    // Per count: the lines' mean wall over one alone, the slowest one's, CPU per MiB.
    std::vector<series> ratio(counts.size()), slowest(counts.size()), cpu(counts.size());
    series alone_ms;
    for (int run = 0; run < runs; ++run) {
        if (!receive_at_once(lines, 1, served)) return 1;  // the reference of this run
        const double alone = lines[0].wall_ms;
        alone_ms.add(alone);
        for (size_t c = 0; c < counts.size(); ++c) {
            const size_t n = counts[c];
            if (n > 1 && !receive_at_once(lines, n, served)) return 1;
            double sum = 0, worst = 0, cpu_sum = 0;
            for (size_t k = 0; k < n; ++k) {
                sum += lines[k].wall_ms;
                worst = std::max(worst, lines[k].wall_ms);
                cpu_sum += lines[k].cpu_s;
            }
            ratio[c].add(sum / static_cast<double>(n) / alone);
            slowest[c].add(worst / alone);
            cpu[c].add(cpu_sum / (static_cast<double>(n) * mib));
        }
    }
    for (bench_line &l : lines) tvk_line_free(l.handle);

    std::printf("%-34s %9s %9s  %-11s    %-7s %-4s\n", "figure", "min", "median", "unit", "target", "");
    char note[160];
    for (size_t c = 0; c < counts.size(); ++c) {
        const size_t n = counts[c];
        if (n > 1) {
            std::snprintf(note, sizeof note, "slowest of the %zu: %.3f (median)", n, slowest[c].median());
            line_out(std::to_string(n) + " lines at once, receive 1 MiB", ratio[c], "x one alone", TARGET_RATIO,
                     note);
            std::snprintf(note, sizeof note, "%zu lines at once", n);
        } else {
            std::snprintf(note, sizeof note, "one line alone (the reference): %.0f ms (median)", alone_ms.median());
        }
        line_out("host CPU, receive, " + std::to_string(n) + (n == 1 ? " line" : " lines"), cpu[c], "CPU-s/MiB",
                 TARGET_CPU, note);
    }
    return 0;
}
