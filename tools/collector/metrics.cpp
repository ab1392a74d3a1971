// /metrics in the Prometheus text format (every name starts tarvik_) and
// /healthz (200 while the journal takes writes, 503 when it does not).
#include <cstdio>

#include "tools/collector/http_common.h"
#include "tools/collector/line_worker.h"
#include "tarvik32.h"

namespace tvk::collector {

namespace {

// Escapes a value for the space between a label's double quotes. Backslash and quote get a
// backslash in front; a newline becomes a backslash and an n, since a raw one would end the
// sample's line and spoil the text after it. Other characters pass through as they are.
std::string label(const std::string &v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// Builds the text in one string. The format wants a family's lines together, so a caller writes
// family() once, then that family's samples, before opening the next.
class exposition {
public:
    void family(const char *name, const char *type, const char *help) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // The labels come ready-made: escaped, joined by commas and without braces. An empty string
    // leaves the braces out, so the line reads "name 3". With 17 significant digits a double reads
    // back exactly, while a whole number still prints plainly, as "3".
    void sample(const std::string &name, const std::string &labels, double v) {
        char num[64];
        snprintf(num, sizeof num, "%.17g", v);
        out_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + num + "\n";
    }
    // Moves the text out, so the object is spent after this call.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

std::string metrics_text(api &a) {
    // One copy serves every per-line family below, so the figures of a line belong to the same
    // moment even while polling goes on. The stations are read separately, a little later.
    std::vector<line_state> lines = a.ctx.state.lines();
    exposition x;
    // Writes the header even when there are no lines. The value may be a bool, an integer or a
    // double: the cast turns true into 1 and false into 0.
    auto per_line = [&](const char *name, const char *type, const char *help, auto value) {
        x.family(name, type, help);
        for (const line_state &l : lines) x.sample(name, "line=\"" + label(l.name) + "\"", static_cast<double>(value(l)));
    };
    x.family("tarvik_collector_info", "gauge", "The collector's version.");
    // The information is in the label; the value is a constant 1.
    x.sample("tarvik_collector_info", std::string("version=\"") + TVK_VERSION_STRING + "\"", 1);
    // Up and paused are read from the same status word, so at most one of the two is 1 for a line,
    // and both are 0 in any other status.
    per_line("tarvik_line_up", "gauge", "1 while the line's port is open.", [](const line_state &l) { return l.status == "up"; });
    per_line("tarvik_line_paused", "gauge", "1 while the line is paused.", [](const line_state &l) { return l.status == "paused"; });
    per_line("tarvik_polls_total", "counter", "Stations polled.", [](const line_state &l) { return l.counters.polls; });
    per_line("tarvik_poll_answers_total", "counter", "Polls a station answered.", [](const line_state &l) { return l.counters.answers; });
    per_line("tarvik_cycles_total", "counter", "Rounds of the ring completed.", [](const line_state &l) { return l.counters.cycles; });
    per_line("tarvik_cycle_seconds", "gauge", "Duration of the last round of the ring.",
             [](const line_state &l) { return static_cast<double>(l.last_cycle_ms) / 1000.0; });
    per_line("tarvik_received_bytes_total", "counter", "Bytes of files received.", [](const line_state &l) { return l.counters.bytes_in; });
    per_line("tarvik_sent_bytes_total", "counter", "Bytes of files sent.", [](const line_state &l) { return l.counters.bytes_out; });
    per_line("tarvik_received_files_total", "counter", "Files received and stored.", [](const line_state &l) { return l.counters.files_in; });
    per_line("tarvik_sent_files_total", "counter", "Files the stations acknowledged.", [](const line_state &l) { return l.counters.files_out; });
    per_line("tarvik_failed_files_total", "counter", "Files refused, failed or in doubt.", [](const line_state &l) { return l.counters.files_failed; });
    per_line("tarvik_line_drops_total", "counter", "Times the line went away while open.", [](const line_state &l) { return l.counters.line_drops; });
    per_line("tarvik_open_failures_total", "counter", "Attempts to open the line that failed.", [](const line_state &l) { return l.counters.opens_failed; });

    x.family("tarvik_exchange_failures_total", "counter", "Exchanges that failed, by cause.");
    // A line gives one sample for each cause in its map, so a line with an empty map has no sample
    // here at all, not a zero.
    for (const line_state &l : lines)
        for (const auto &[cause, n] : l.counters.failures)
            x.sample("tarvik_exchange_failures_total", "line=\"" + label(l.name) + "\",cause=\"" + label(cause) + "\"",
                     static_cast<double>(n));

    x.family("tarvik_stations", "gauge", "Stations configured.");
    std::vector<station_state> stations = a.ctx.state.stations();
    for (const line_state &l : lines) {
        int n = 0;
        // The comparison adds 1 or 0. A line without stations still gets a sample, with the value
        // 0.
        for (const station_state &s : stations) n += s.line == l.name;
        x.sample("tarvik_stations", "line=\"" + label(l.name) + "\"", n);
    }
    x.family("tarvik_stations_online", "gauge", "Stations online.");
    for (const line_state &l : lines) {
        int n = 0;
        // Both conditions must hold for a station to add 1.
        for (const station_state &s : stations) n += s.line == l.name && s.online == true;
        x.sample("tarvik_stations_online", "line=\"" + label(l.name) + "\"", n);
    }
    x.family("tarvik_outbox_files", "gauge", "Files queued in the stations' outboxes.");
    for (const line_state &l : lines) {
        int n = 0;
        for (const station_state &s : stations) n += s.line == l.name ? s.outbox_files : 0;
        x.sample("tarvik_outbox_files", "line=\"" + label(l.name) + "\"", n);
    }

    x.family("tarvik_exchange_duration_seconds", "histogram", "Duration of the library's exchanges, by kind.");
    for (const line_state &l : lines)
        for (const auto &[kind, h] : l.counters.durations) {
            // The labels shared by all series of one histogram; the buckets add their bound to
            // them.
            const std::string base = "line=\"" + label(l.name) + "\",kind=\"" + label(kind) + "\"";
            for (size_t i = 0; i < DURATION_BUCKETS.size(); ++i) {
                char le[32];
                // The bound's text is part of the series' identity: 0.5 gives le="0.5". Another
                // number format would start new series.
                snprintf(le, sizeof le, "%g", DURATION_BUCKETS[i]);
                // Prometheus expects a bucket to include the smaller ones. The counts are written
                // as stored and nothing is summed here, so they have to be cumulative already.
                x.sample("tarvik_exchange_duration_seconds_bucket", base + ",le=\"" + le + "\"", static_cast<double>(h.buckets[i]));
            }
            // The format requires the +Inf bucket to equal the count, so both are written from the
            // same field.
            x.sample("tarvik_exchange_duration_seconds_bucket", base + ",le=\"+Inf\"", static_cast<double>(h.count));
            x.sample("tarvik_exchange_duration_seconds_sum", base, h.sum);
            x.sample("tarvik_exchange_duration_seconds_count", base, static_cast<double>(h.count));
        }
    x.family("tarvik_event_streams", "gauge", "Event streams open.");
    x.sample("tarvik_event_streams", "", a.streams.load());
    x.family("tarvik_journal_files", "gauge", "Received files in the journal.");
    x.sample("tarvik_journal_files", "", static_cast<double>(a.ctx.db.file_count()));
    // With MQTT disabled these families are left out altogether, which tells "not in use" from
    // "down".
    if (a.ctx.cfg.mqtt.enabled) {
        const mqtt_state m = a.ctx.state.mqtt();
        x.family("tarvik_mqtt_connected", "gauge", "1 while the MQTT broker is connected.");
        x.sample("tarvik_mqtt_connected", "", m.status == "up");
        x.family("tarvik_mqtt_connects_total", "counter", "Connections the MQTT broker accepted.");
        x.sample("tarvik_mqtt_connects_total", "", static_cast<double>(m.connects));
        x.family("tarvik_mqtt_published_total", "counter", "Messages the MQTT broker acknowledged.");
        x.sample("tarvik_mqtt_published_total", "", static_cast<double>(m.published));
        x.family("tarvik_mqtt_refused_total", "counter", "Messages the MQTT broker refused (dropped).");
        x.sample("tarvik_mqtt_refused_total", "", static_cast<double>(m.refused));
        x.family("tarvik_mqtt_queued_messages", "gauge", "Messages in the journal's outbox, not yet acknowledged.");
        x.sample("tarvik_mqtt_queued_messages", "", static_cast<double>(a.ctx.db.outbox_count()));
        x.family("tarvik_mqtt_commands_total", "counter", "MQTT commands answered, by the reply's status.");
        // The keys are the words mqtt_commands::answer() counts under, "duplicate" among them.
        for (const auto &[status, n] : m.commands)
            x.sample("tarvik_mqtt_commands_total", "status=\"" + label(status) + "\"", static_cast<double>(n));
    }
    return x.take();
}

}  // namespace

void add_metrics_routes(httplib::Server &s, api &a) {
    // The handlers keep a reference to the api, so it must outlive the server's last request.
    s.Get("/metrics", [&a](const httplib::Request &, httplib::Response &res) {
        res.set_content(metrics_text(a), "text/plain; version=0.0.4; charset=utf-8");
    });
    s.Get("/healthz", [&a](const httplib::Request &, httplib::Response &res) {
        const std::string failure = a.ctx.db.last_failure();
        json lines = json::object();
        // The lines are reported for information. They do not enter into the status code: with
        // each line down and the journal in order, the answer is still 200.
        for (const line_state &l : a.ctx.state.lines()) lines[l.name] = l.status;
        const bool ok = a.ctx.db.is_open() && failure.empty();
        reply_json(res, ok ? 200 : 503,
                   {{"status", ok ? "ok" : "failing"}, {"journal", ok ? json("ok") : json(failure)}, {"lines", lines}});
    });
}

}  // namespace tvk::collector
