/*
 * Sets up emulated stations on one line and runs a loop until a signal, a time limit or, if asked
 * for, the disconnect of every station ends it. Each pass writes the answers that are due to the
 * transport, stores the files that have finished arriving, then sleeps in poll() and feeds the
 * host's bytes to the line emulator, whose answers the next pass collects. One session object
 * carries the state, and runs[i] and the emulator's station i are the same station, so both lists
 * must grow together. Signals reach the loop through a global flag and a pipe.
 */
#include "tools/station/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "emulator/trace_decode.h"
#include "tools/common/fs.h"
#include "tools/common/json.h"
#include "tools/common/names.h"
#include "tools/station/files.h"
#include "tools/station/transport.h"

namespace tvk::tool {

using namespace tvk::emu;

namespace {

// The monotonic clock does not follow changes of the wall clock, so deadlines computed from it
// cannot jump.
uint64_t mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

int g_signal_pipe[2] = {-1, -1};
volatile sig_atomic_t g_signalled = 0;

// Runs in signal context, so it is limited to setting a flag and calling write(), which is
// async-signal-safe. The flag is set first, so it is already there when the byte wakes the loop.
void on_signal(int sig) {
    g_signalled = sig;
    char c = 1;
    ssize_t r = write(g_signal_pipe[1], &c, 1);
    (void)r;
}

// A signal ends the loop: it writes to a pipe the loop waits on too.
void install_signal_pipe() {
    if (pipe(g_signal_pipe) != 0) throw std::runtime_error("pipe failed");
    // Non-blocking, so that a full pipe can never hold up the handler.
    fcntl(g_signal_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    // The handler writes to the pipe, so it is installed only once the pipe exists.
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Writing to a reader that has gone then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the store, it does not end the line
}

// One station of the run: where it stores, what it has stored.
struct station_run {
    std::string id;
    std::string store_dir;
    size_t written = 0;              // files of store.files already handled
    std::vector<std::string> lines;  // what was written, for the summary
};

struct session {
    // Held by reference, so the options must outlive the session.
    const station_options &o;
    line_emulator line;
    std::vector<station_run> runs;
    std::unique_ptr<transport> port;
    FILE *log = stdout;
    FILE *trace = stderr;
    uint64_t t0 = mono_ms();
    std::vector<out_chunk> pending;  // answers not yet due on the line

    explicit session(const station_options &opts) : o(opts), line(line_config_of(opts)) {}
    ~session() {
        if (trace != stderr) fclose(trace);
    }

    // Static because the constructor calls it while the session is still being built. The plain
    // rates and damage go to what the stations send, the host_ ones to what they receive.
    static line_config line_config_of(const station_options &o) {
        line_config lc;
        lc.noise.seed = o.seed;
        lc.noise.tx_corrupt_rate = o.corrupt;
        lc.noise.tx_loss_rate = o.drop;
        lc.noise.rx_corrupt_rate = o.host_corrupt;
        lc.noise.rx_loss_rate = o.host_drop;
        lc.damage.seed = o.seed;
        lc.damage.to_host.params = o.damage;
        lc.damage.to_station.params = o.host_damage;
        return lc;
    }
    // Milliseconds since the session began, cut to 32 bits. The value wraps after about 49.7 days,
    // so times are compared by their signed difference and not directly.
    uint32_t now32() const { return static_cast<uint32_t>(mono_ms() - t0); }
};

// The stations with their served files, faults and store directories.
void add_stations(session &s) {
    const station_options &o = s.o;
    for (size_t i = 0; i < o.stations.size(); ++i) {
        // A copy, because the served files, faults and random settings are filled in here while
        // the options stay const.
        station_option entry = o.stations[i];
        if (!entry.serve.empty()) entry.cfg.files = load_served(entry.serve);
        for (const fault_option &f : o.faults)
            if (f.station.empty() || f.station == entry.cfg.id) entry.cfg.faults.push_back(f.rule);
        // Gives each station its own sequence that still follows from the one seed: with seed 2
        // the first station gets 2000007 and the second 2000008.
        entry.cfg.random.seed = o.seed * 1000003u + i + 1;
        entry.cfg.random.rate = o.fault_rate;
        station_run r;
        r.id = entry.cfg.id;
        // The station's own directory wins, then a subdirectory of the common root named after its
        // ID. With neither the path stays empty and nothing is written to disk for it.
        r.store_dir = !entry.store.empty() ? entry.store : !o.store_root.empty() ? o.store_root + "/" + entry.cfg.id : "";
        std::error_code ec;
        if (!r.store_dir.empty() && !make_dirs(r.store_dir, ec))
            throw std::runtime_error("cannot create " + r.store_dir + ": " + ec.message());
        s.line.add_station(std::move(entry.cfg));
        s.runs.push_back(std::move(r));
    }
}

void start_trace(session &s) {
    if (!s.o.trace_file.empty()) {
        s.trace = fopen(s.o.trace_file.c_str(), "w");
        if (!s.trace) {
            // The destructor closes any trace that is not stderr, so the null pointer must not
            // stay here when the exception unwinds.
            s.trace = stderr;
            throw std::runtime_error("cannot write " + s.o.trace_file);
        }
        // Line buffering lets a reader follow the file while the run goes on.
        setvbuf(s.trace, nullptr, _IOLBF, 1 << 16);
    }
    if (!s.o.trace) return;
    // The callback keeps a reference to the session and looks up station names at the time of the
    // event, so the session must stay where it is while the line can emit traces.
    s.line.set_trace([&s](const trace_event &e) {
        bool host = e.dir == direction::host_to_station;
        std::string who = host ? "host   " : "";
        if (!host) {
            who = e.station >= 0 && static_cast<size_t>(e.station) < s.runs.size()
                      ? s.runs[static_cast<size_t>(e.station)].id
                      : "?";
            // Pads or cuts the ID to the seven columns that "host   " takes, which keeps the
            // arrows aligned.
            who.resize(7, ' ');
        }
        fprintf(s.trace, "%9.3f  %s%s  %s\n", e.u.at_ms / 1000.0, who.c_str(), host ? "->" : "<-",
                decode_unit(e.u, host).c_str());
    });
}

void make_link(session &s) {
    if (s.o.link.empty()) return;
    // symlink() refuses a name that exists, so a link left from an earlier run has to go first.
    unlink(s.o.link.c_str());
    if (symlink(s.port->host_path().c_str(), s.o.link.c_str()) != 0)
        throw std::runtime_error("cannot link " + s.o.link + ": " + strerror(errno));
}

void announce(session &s) {
    if (s.o.quiet) return;
    FILE *log = s.log;
    const std::string path = s.port->host_path();
    fprintf(log, "tarvik-station: %zu station%s on %s", s.runs.size(), s.runs.size() == 1 ? "" : "s", path.c_str());
    if (!s.o.link.empty()) fprintf(log, " (link %s)", s.o.link.c_str());
    fprintf(log, "\n");
    for (size_t i = 0; i < s.runs.size(); ++i) {
        const station_config &c = s.line.config(i);
        size_t total = 0;
        for (const served_file &f : c.files) total += f.data.size();
        fprintf(log, "  %-6s  %s reply, status %u, kind %u, serves %zu file%s (%zu bytes)%s%s\n", c.id.c_str(),
                c.form == reply_form::long21 ? "full" : "short", c.status, c.kind, c.files.size(),
                c.files.size() == 1 ? "" : "s", total, s.runs[i].store_dir.empty() ? "" : ", stores into ",
                s.runs[i].store_dir.c_str());
    }
    fprintf(log, "host: tarvik --port %s ...\n", s.o.link.empty() ? path.c_str() : s.o.link.c_str());
    // Pushes the text out before the loop starts, so a caller reading it through a pipe learns the
    // port at once.
    fflush(log);
}

// What the stations answered and is due goes on the line.
void deliver_due(session &s) {
    uint32_t now = s.now32();
    for (out_chunk &c : s.line.poll(now)) s.pending.push_back(std::move(c));
    // The order among chunks with the same time is kept, as the sort is stable; a plain sort could
    // swap the parts of one answer.
    std::stable_sort(s.pending.begin(), s.pending.end(), [](const out_chunk &a, const out_chunk &b) {
        return static_cast<int32_t>(a.at_ms - b.at_ms) < 0;
    });
    while (!s.pending.empty() && static_cast<int32_t>(s.pending.front().at_ms - now) <= 0) {
        s.port->write_all(s.pending.front().data);
        s.pending.erase(s.pending.begin());
    }
}

// Stores what arrived whole; true when every station has been disconnected.
bool store_arrived(session &s) {
    // A run without stations never counts as disconnected.
    bool all_disconnected = !s.runs.empty();
    for (size_t i = 0; i < s.runs.size(); ++i) {
        station_run &r = s.runs[i];
        const station_store &st = s.line.store(i);
        while (r.written < st.files.size()) {
            const stored_file &f = st.files[r.written];
            bool last = r.written + 1 == st.files.size();
            // Only the last file can still be growing. An unfinished one with a successor is
            // final, so it falls through and is reported as incomplete.
            if (!f.complete && !f.aborted && last) break;  // still arriving
            // A .MOT goes over converted, so its stream is shorter than the
            // length its header announced; every other file must match it.
            if (f.complete && !f.aborted && (f.length_matches() || is_mot_name(f.name))) {
                // Without a store directory a whole file is passed over silently, but still counts
                // as handled below.
                if (!r.store_dir.empty()) {
                    std::string line = store_file(r.id, r.store_dir, f);
                    if (!line.empty()) {
                        r.lines.push_back(line);
                        if (!s.o.quiet) fprintf(s.log, "tarvik-station: %s stored %s\n", r.id.c_str(), line.c_str());
                    }
                }
            } else if (!s.o.quiet) {
                fprintf(s.log, "tarvik-station: %s: %s arrived incomplete (%zu of %u bytes%s); not stored\n",
                        r.id.c_str(), f.name.c_str(), f.data.size(), f.declared_length,
                        f.aborted ? ", abandoned by the host" : "");
            }
            // Advances for rejected files too, so each file is stored or reported once however
            // many passes follow.
            ++r.written;
        }
        // A disconnect sent to all stations counts as much as one addressed to this station.
        if (st.disconnects == 0 && st.broadcast_disconnects == 0) all_disconnected = false;
    }
    fflush(s.log);
    return all_disconnected;
}

// Waits for the host's bytes, the stations' next timer or answer, or a signal.
void wait_and_feed(session &s, bool ending) {
    // The longest sleep in milliseconds. The --timeout limit is not among the deadlines below, so
    // the loop may notice it up to about this much late.
    int timeout = 200;
    uint32_t now = s.now32();
    auto shorten = [&](uint32_t at) {
        // The signed difference survives the wrap: at 0x10 and now 0xFFFFFFF0 give 32 ms. A time
        // already past gives a negative number, which is raised to 0 because poll() takes a
        // negative timeout as no limit.
        int32_t d = static_cast<int32_t>(at - now);
        timeout = std::min(timeout, std::max(d, 0));
    };
    if (auto d = s.line.next_deadline()) shorten(*d);
    if (!s.pending.empty()) shorten(s.pending.front().at_ms);
    if (ending) timeout = std::min(timeout, 20);
    // A signal that lands just before poll() has left its byte in the pipe, so the wait returns at
    // once instead of running its full length.
    pollfd fds[2] = {{s.port->wait_fd(), POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    // An interrupted wait is no error; the next pass of the loop checks the signal flag.
    if (n < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + strerror(errno));
    // Input is looked at before a hang-up, so bytes still readable when both are reported are not
    // skipped. They are stamped with a fresh time, since the wait may have lasted a while.
    if (n > 0 && (fds[0].revents & POLLIN)) {
        uint8_t buf[4096];
        long got = s.port->read(buf, sizeof buf);
        if (got > 0) s.line.feed(s.now32(), buf, static_cast<size_t>(got));
    } else if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
        s.port->on_hangup();
    } else if (n == 0) {
        s.port->on_idle();
    }
}

// The loop; returns the exit code.
int serve(session &s) {
    bool ending = false;
    uint64_t end_at = 0;
    // Counted from the creation of the session, not from the start of the loop: a limit of 2
    // seconds gives t0 + 2000. Zero stands for no limit.
    const uint64_t hard_end = s.o.timeout_s > 0 ? s.t0 + static_cast<uint64_t>(s.o.timeout_s * 1000) : 0;
    while (true) {
        deliver_due(s);
        bool all_disconnected = store_arrived(s);
        if (s.o.exit_after_disconnect && all_disconnected && !ending) {
            ending = true;
            end_at = mono_ms() + 100;  // let the last answers go out
        }
        // Both conditions must hold: the grace period is over and no answer is waiting for its
        // time.
        if (ending && mono_ms() >= end_at && s.pending.empty()) return 0;
        // A signal ends the run without waiting for pending answers, and still counts as a clean
        // exit.
        if (g_signalled) return 0;
        if (hard_end && mono_ms() >= hard_end) {
            fprintf(stderr, "tarvik-station: --timeout reached\n");
            return 3;
        }
        wait_and_feed(s, ending);
    }
}

void print_summary(const session &s) {
    if (s.o.quiet) return;
    fprintf(s.log, "tarvik-station: line closed%s\n", g_signalled ? " (signal)" : "");
    for (size_t i = 0; i < s.runs.size(); ++i) {
        const station_store &st = s.line.store(i);
        fprintf(s.log,
                "  %-6s  polls answered %d, receives served %d, sends taken %d, files stored %zu, "
                "disconnects %d (+%d to all), exchanges abandoned %d",
                s.runs[i].id.c_str(), st.polls_answered, st.receives_served, st.sends_taken, s.runs[i].lines.size(),
                st.disconnects, st.broadcast_disconnects, st.exchanges_abandoned);
        if (!st.faults_applied.empty()) fprintf(s.log, ", faults %zu", st.faults_applied.size());
        fprintf(s.log, "\n");
    }
}

void write_summary(const session &s) {
    if (s.o.summary.empty()) return;
    json stations = json::array();
    for (size_t i = 0; i < s.runs.size(); ++i) {
        const station_store &st = s.line.store(i);
        // Lists every file that began to arrive, including those not stored; "stored" holds only
        // the lines of files written.
        json files = json::array();
        for (const stored_file &f : st.files)
            files.push_back({{"name", f.name},
                             {"bytes", f.data.size()},
                             {"declared", f.declared_length},
                             {"whole", f.whole()},
                             {"aborted", f.aborted}});
        stations.push_back({{"id", s.runs[i].id},
                            {"polls_answered", st.polls_answered},
                            {"receives_served", st.receives_served},
                            {"sends_taken", st.sends_taken},
                            {"disconnects", st.disconnects},
                            {"broadcast_disconnects", st.broadcast_disconnects},
                            {"exchanges_abandoned", st.exchanges_abandoned},
                            {"faults", st.faults_applied},
                            {"stored", s.runs[i].lines},
                            {"handed_over", st.handed_over},
                            {"files", files}});
    }
    json summary{{"device", s.port->host_path()}, {"stations", stations}};
    const std::string far_port = s.port->far_port_json();  // a network line's far port, as the host set it
    // The default transport answers "null", which leaves the key out of the summary.
    if (far_port != "null") summary["far_port"] = json::parse(far_port);
    std::string text = json_line(summary) + "\n";
    write_file(s.o.summary, text.data(), text.size());
}

// The link goes with the line, unless it points elsewhere by now (another
// emulator started in the meantime with the same --link made it its own).
void remove_link(const session &s) {
    if (s.o.link.empty()) return;
    char target[512] = {0};
    // readlink() adds no terminator, so the returned length delimits the target.
    const ssize_t n = readlink(s.o.link.c_str(), target, sizeof target - 1);
    if (n > 0 && s.port->host_path() == std::string(target, static_cast<size_t>(n))) unlink(s.o.link.c_str());
}

// --background: once the line is up (its link made, the announcement out),
// the caller gets its shell back; the stations go on in a child of their own
// session until a signal, --once or --timeout ends them.
void go_to_background(const session &s) {
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("cannot go to the background: ") + strerror(errno));
    if (child > 0) {
        if (!s.o.quiet) fprintf(s.log, "tarvik-station: serving in the background, pid %d\n", static_cast<int>(child));
        fflush(nullptr);
        // _exit() skips destructors and exit handlers, so the parent does not tear down what the
        // child is using.
        _exit(0);  // the line, its link and its files belong to the child now
    }
    // Leaves the caller's terminal session, so closing that terminal does not hang up the
    // stations.
    setsid();
}

}  // namespace

// The order matters: the port must be open before its path can be linked or announced, and the
// signal handlers are in place before the link is made, so a signal from then on still leads
// through serve() to remove_link().
int run_stations(const station_options &o) {
    session s(o);
    add_stations(s);
    start_trace(s);
    s.port = open_transport(o);
    install_signal_pipe();
    make_link(s);
    announce(s);
    if (o.background) go_to_background(s);
    int exit_code = serve(s);
    print_summary(s);
    write_summary(s);
    remove_link(s);
    return exit_code;
}

}  // namespace tvk::tool
