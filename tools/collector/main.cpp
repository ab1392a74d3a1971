// tarvik-collector: polls every configured line day and night, collects
// every file, sends what is queued, keeps a journal and shows it all in a
// browser. See options.cpp for the command line and the README for the rest.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "tarvik32.h"
#include "tools/collector/clock.h"
#include "tools/collector/config.h"
#include "tools/collector/crash_points.h"
#include "tools/collector/http_server.h"
#include "tools/collector/line_worker.h"
#include "tools/collector/mqtt_reporter.h"
#include "tools/collector/options.h"
#include "tools/collector/reconcile.h"
#include "tools/collector/signals.h"
#include "tools/common/usage.h"

using namespace tvk::collector;

namespace {

// Looked at when the main wait wakes, which is at least about once a minute, so a pruning can come
// up to a minute late.
constexpr int64_t PRUNE_EVERY_MS = 3600 * 1000;
constexpr int MQTT_FLUSH_MS = 1500;  // at stop: what is left for the broker, at most this long

// Shared by the signal callback and the wait in run(); g_signal stays 0 until a signal has come.
std::mutex g_lock;
std::condition_variable g_cv;
int g_signal = 0;

// Falls back to the path as given when the current folder cannot be had. The normalising works on
// the text alone: "/srv/a/../b" becomes "/srv/b" without a look at the disk, so symbolic links are
// not followed.
std::string absolute(const std::string &path) {
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

void print_check(const config &c) {
    size_t stations = 0;
    for (const line_entry &l : c.lines) stations += l.stations.size();
    printf("%s: valid: %zu line%s, %zu station%s\n", c.path.c_str(), c.lines.size(), c.lines.size() == 1 ? "" : "s",
           stations, stations == 1 ? "" : "s");
    printf("  data folder  %s\n", absolute(c.data).c_str());
    if (c.http.enabled)
        printf("  http         %s:%d%s\n", c.http.host.c_str(), c.http.port,
               c.http.token.empty() ? " (no token: loopback only)" : " (token required)");
    else
        printf("  http         off\n");
    if (c.mqtt.enabled) {
        const mqtt_entry &m = c.mqtt;
        printf("  mqtt         %s as %s, topics under %s/\n", m.broker.c_str(), m.client_id.c_str(), m.base_topic.c_str());
        if (m.tls)
            printf("               TLS, the broker's certificate verified against %s%s\n",
                   m.ca_file.empty() ? "the system's CAs" : m.ca_file.c_str(),
                   m.cert_file.empty() ? "" : (", client certificate " + m.cert_file).c_str());
        // Names where the password comes from, not the password, so the output can be shown to
        // others.
        if (!m.username.empty())
            printf("               user %s%s\n", m.username.c_str(),
                   m.password_source.empty() ? ", no password" : (", password from " + m.password_source).c_str());
        printf("               commands: %s; file contents up to %lld bytes\n", m.commands.words().c_str(),
               static_cast<long long>(m.content_limit));
    }
    for (const line_entry &l : c.lines) {
        // The parity indexes the text "NOE": 0 prints N, 1 prints O and 2 prints E. Any other
        // value would read a wrong character or beyond the text, so the configuration must keep to
        // these.
        printf("  line %-8s %s, %d bit/s %d%c%d, poll %d ms, reply %d ms, %d retries, offline after %d missed polls\n",
               l.name.c_str(), l.device.c_str(), l.baud, l.data_bits, "NOE"[l.parity], l.stop_bits, l.poll_timeout,
               l.reply_timeout, l.retries, l.offline_after);
        std::string ids;
        for (const station_entry &s : l.stations) ids += (ids.empty() ? "" : ", ") + s.id + (s.label.empty() ? "" : " (" + s.label + ")");
        printf("       stations %s\n", ids.c_str());
        if (c.mqtt.enabled && l.has_mqtt_commands) printf("       mqtt commands %s\n", l.mqtt_commands.words().c_str());
    }
}

// Zero or fewer days keeps everything. The event is emitted only when rows went, so an hourly
// pruning with nothing to do adds no row of its own.
void prune(context &ctx) {
    if (ctx.cfg.retention_days <= 0) return;
    // Widened to 64 bits before multiplying: 30 days are 2,592,000,000 ms, more than a 32-bit int
    // holds.
    const int64_t before = now_ms() - static_cast<int64_t>(ctx.cfg.retention_days) * 86400 * 1000;
    if (int64_t n = ctx.db.prune(before); n > 0)
        ctx.bus.emit("journal_pruned", "", "", "journal: " + std::to_string(n) + " exchanges and events older than " +
                                                    std::to_string(ctx.cfg.retention_days) + " days removed");
}

// The order of the start matters: folders, journal, state, reconciling, then the servers and last
// the line threads. Locals are destroyed in reverse, so on an early return whatever uses the
// journal, the state and the bus goes before them.
int run(const options &o, const config &cfg) {
    // Installed before the slow parts of the start. A signal that comes during them is kept in
    // g_signal, and the wait below then ends at once.
    take_signals([](int sig) {
        std::lock_guard<std::mutex> hold(g_lock);
        g_signal = sig;
        g_cv.notify_all();
    });
    load_crash_point();

    folders dirs(absolute(cfg.data));
    std::string why;
    std::vector<std::pair<std::string, std::string>> line_stations;
    for (const line_entry &l : cfg.lines)
        for (const station_entry &s : l.stations) line_stations.push_back({l.name, s.id});
    // Done before the journal is opened, because its file lies in these folders.
    if (!dirs.prepare(line_stations, why) || !dirs.lock(why)) {
        fprintf(stderr, "tarvik-collector: %s\n", why.c_str());
        return 1;
    }
    journal db;
    if (!db.open(dirs.journal(), why)) {
        fprintf(stderr, "tarvik-collector: %s\n", why.c_str());
        return 1;
    }
    live_state state;
    event_bus bus(db);
    bus.set_log(!o.quiet);
    context ctx{cfg, dirs, db, state, bus};
    // Declared before the reporter: the reporter goes first, after every
    // line's thread has ended.
    std::vector<std::unique_ptr<line_worker>> workers;
    // The vector is still empty here. It cannot be copied, as it holds unique_ptrs, so acts refers
    // to this one and finds the workers added further down.
    actions acts(ctx, workers);
    std::unique_ptr<mqtt_reporter> mqtt;
    if (cfg.mqtt.enabled) {
        mqtt = std::make_unique<mqtt_reporter>(ctx, acts);
        mqtt->attach();  // from the first event on, everything reaches the broker
    }

    for (const line_entry &l : cfg.lines) {
        db.register_line(l.name, l.device);
        line_state ls;
        ls.name = l.name;
        ls.device = l.device;
        ls.since = now_ms();
        state.add_line(ls);
        std::map<std::string, journal::saved_station> saved = db.saved_stations(l.name);
        for (const station_entry &s : l.stations) {
            db.register_station(l.name, s.id, s.label);
            station_state st;
            st.line = l.name;
            st.id = s.id;
            st.label = s.label;
            // A station new to the journal is not found and keeps the defaults.
            if (auto it = saved.find(s.id); it != saved.end()) {
                // Until it is polled again: what the last run knew.
                st.last_seen = it->second.last_seen;
                // Unknown rather than the saved value: a station that was online at the last stop
                // may be gone by now, and only a poll can tell.
                st.online = std::nullopt;
            }
            state.add_station(st);
        }
    }

    // Runs while no line thread, HTTP server or broker connection has been started, so the files
    // and rows it settles do not change under it. The lines and stations are already in the state
    // by then.
    const reconcile_report rep = reconcile(ctx);
    if (rep.received_recovered || rep.sends_settled || rep.uploads_removed)
        bus.emit("reconciled", "", "",
                 "start-up: " + std::to_string(rep.received_recovered) + " received file(s) recovered, " +
                     std::to_string(rep.sends_settled) + " queued file(s) settled, " +
                     std::to_string(rep.uploads_removed) + " cut-off upload(s) removed",
                 {{"received_recovered", rep.received_recovered},
                  {"sends_settled", rep.sends_settled},
                  {"uploads_removed", rep.uploads_removed}});
    // Once at the start as well, since the hourly timer begins anew with each run: a collector
    // restarted every half hour would otherwise never prune.
    prune(ctx);

    // All workers are made before anything is started, so the vector no longer changes once other
    // threads can read it. Each keeps a reference to its entry in cfg, which must outlive it.
    for (const line_entry &l : cfg.lines) workers.push_back(std::make_unique<line_worker>(ctx, l));
    if (mqtt && !mqtt->start(why)) {
        fprintf(stderr, "tarvik-collector: %s\n", why.c_str());
        return 1;
    }

    http_server http(ctx, workers, acts);
    std::string url;
    if (cfg.http.enabled) {
        if (!http.start(why)) {
            fprintf(stderr, "tarvik-collector: %s\n", why.c_str());
            return 1;
        }
        const std::string host = cfg.http.host.find(':') != std::string::npos ? "[" + cfg.http.host + "]" : cfg.http.host;
        url = "http://" + host + ":" + std::to_string(http.port()) + "/";
    }
    for (auto &w : workers)
        if (!w->start(why)) {
            fprintf(stderr, "tarvik-collector: %s\n", why.c_str());
            // Some lines may already be running. All are asked to stop before the first join, so
            // they end side by side; for those not yet started both calls do nothing.
            for (auto &other : workers) other->request_stop();
            for (auto &other : workers) other->join();
            return 1;
        }
    bus.emit("collector_started", "", "",
             "tarvik-collector " TVK_VERSION_STRING " started: " + std::to_string(cfg.lines.size()) + " line(s), data in " +
                 dirs.root() + (url.empty() ? "" : ", page at " + url),
             {{"version", TVK_VERSION_STRING}, {"url", url.empty() ? json(nullptr) : json(url)}, {"pid", getpid()}});
    if (!url.empty()) {
        printf("tarvik-collector: listening on %s\n", url.c_str());
        fflush(stdout);
    }

    int sig = 0;
    int64_t next_prune = monotonic_ms() + PRUNE_EVERY_MS;
    {
        std::unique_lock<std::mutex> hold(g_lock);
        // Testing g_signal under the lock means that a signal between the test and the wait is not
        // missed, and that a spurious wake-up only goes round again.
        while (!g_signal) {
            g_cv.wait_for(hold, std::chrono::seconds(60));
            if (!g_signal && monotonic_ms() >= next_prune) {
                // Released while the journal works, so the signal callback need not wait for a
                // long pruning. The loop tests g_signal again once the lock is back.
                hold.unlock();
                prune(ctx);
                next_prune = monotonic_ms() + PRUNE_EVERY_MS;
                hold.lock();
            }
        }
        sig = g_signal;
    }
    bus.emit("collector_stopping", "", "", std::string("stopping (") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                               "): every line ends its exchange");
    // Comes before the workers are stopped, so that no command from the broker is given to a line
    // that is ending.
    if (mqtt) mqtt->stop_commands();
    // Every line is asked first and joined afterwards: the stop then takes about as long as the
    // slowest exchange, not the sum of them all.
    for (auto &w : workers) w->request_stop();
    for (auto &w : workers) w->join();
    // Read after the joins, when no line thread can change the state any more. A station not
    // polled in this run has no online value and is skipped, so what the journal holds about it
    // stays.
    for (const station_state &s : state.stations())
        if (s.online) db.save_station(s.line, s.id, *s.online, s.last_seen, s.record);
    bus.emit("collector_stopped", "", "", "stopped; the journal is closed");
    // Stopped after the last event, so that this too can still reach the broker within the flush
    // time.
    if (mqtt) mqtt->stop(MQTT_FLUSH_MS);
    // The server goes before the workers it refers to, and the journal is closed last, after
    // everything that writes to it.
    http.stop();
    workers.clear();
    mqtt.reset();
    db.close();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Line by line even into a pipe or a file, where stdout would otherwise hold its output back
    // until the buffer is full. It must come before the first output.
    setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    options o;
    // Exit codes: 2 for a wrong command line or configuration, 1 for a failure while starting or
    // running, 0 otherwise.
    try {
        o = parse_options(argc, argv);
    } catch (const tvk::tool::usage_error &e) {
        fprintf(stderr, "tarvik-collector: %s (see tarvik-collector --help)\n", e.message.c_str());
        return 2;
    }
    // Answered before the configuration is read, so help and version work without a valid one.
    if (o.help) {
        fputs(COLLECTOR_HELP, stdout);
        return 0;
    }
    if (o.version) {
        printf("tarvik-collector %s\n", TVK_VERSION_STRING);
        return 0;
    }
    config cfg;
    try {
        cfg = load_config(o.config);
    } catch (const config_error &e) {
        for (const std::string &p : e.problems) fprintf(stderr, "tarvik-collector: %s\n", p.c_str());
        return 2;
    }
    // Ends before run(), so a check neither creates the data folder nor takes its lock, and can be
    // made beside a running collector.
    if (o.check) {
        print_check(cfg);
        return 0;
    }
    // An exception that leaves run() has already destroyed its workers, whose destructors stop and
    // join their threads, before the message is printed here.
    try {
        return run(o, cfg);
    } catch (const std::exception &e) {
        fprintf(stderr, "tarvik-collector: %s\n", e.what());
        return 1;
    }
}
