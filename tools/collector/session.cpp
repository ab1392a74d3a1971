/*
 * Leaves the traces of an exchange: a journal row, the line's counters and the station's last
 * error, and sends snapshots of a station or its transfer to subscribers. Recording a result
 * notifies nobody, so a caller that wants the change seen publishes the station afterwards.
 * Notices work on a copy of the state, so its lock is free again before the bus is called.
 */
#include "tools/collector/session.h"

#include <cstring>

#include "tools/collector/clock.h"

namespace tvk::collector {

namespace {

const char *kind_name(exchange_kind k) {
    switch (k) {
    case exchange_kind::poll: return "poll";
    case exchange_kind::receive: return "receive";
    case exchange_kind::send: return "send";
    case exchange_kind::disconnect: return "disconnect";
    }
    return "?";
}

}  // namespace

void put_station_id(uint8_t out[6], const std::string &id) {
    // Zeroing first pads a short ID, so "AB" becomes two letters and four NULs; a longer ID is cut
    // at six bytes.
    memset(out, 0, 6);
    memcpy(out, id.data(), id.size() < 6 ? id.size() : 6);
}

std::string station_id_of(const uint8_t id[6]) {
    size_t n = 0;
    while (n < 6 && id[n]) ++n;
    return std::string(reinterpret_cast<const char *>(id), n);
}

void line_session::record(exchange_record &e, exchange_kind kind) {
    e.kind = kind_name(kind);
    e.line = line.name;
    // A positive result is fine from a poll but a failure from the other kinds: 2 passes for a
    // poll and fails for a send.
    const bool failed = e.result != 0 && !(kind == exchange_kind::poll && e.result > 0);
    const bool polled_ok = kind == exchange_kind::poll && e.result >= 0;
    if (failed && e.causes.empty()) e.causes = causes_text(e.error_word, kind);
    if (!polled_ok) ctx.db.add_exchange(e);
    if (e.error_word & TVK_ERR_LINEGONE) line_gone = true;
    ctx.state.with_line(line.name, [&](line_state &l) {
        l.counters.durations[e.kind].observe(static_cast<double>(e.duration_ms) / 1000.0);
        // A stopped exchange is still timed above, but counts as no failure and leaves the
        // station's last error alone.
        if (failed && e.result != TVK_STOPPED)
            for (const std::string &label : cause_labels(e.error_word, kind)) ++l.counters.failures[label];
    });
    if (failed && e.result != TVK_STOPPED && !e.station.empty()) {
        ctx.state.with_station(e.station, [&](station_state &s) {
            s.last_error = std::string(e.kind) + ": " + (e.causes.empty() ? "failed" : e.causes);
            s.last_error_at = e.at;
        });
    }
}

void line_session::publish_station(const std::string &id) {
    if (auto s = ctx.state.station(id)) ctx.bus.notify("station", s->to_json());
}

void line_session::station_problem(const std::string &id, const std::string &why) {
    ctx.state.with_station(id, [&](station_state &st) {
        st.last_error = why;
        st.last_error_at = now_ms();
    });
    publish_station(id);
}

void line_session::publish_progress(const std::string &id, int64_t &last) {
    const int64_t now = monotonic_ms();
    // With last at 1000, a call at 1249 is dropped and one at 1250 goes out.
    if (now - last < 250) return;
    last = now;
    if (auto s = ctx.state.station(id); s && s->transfer)
        ctx.bus.notify("progress", {{"line", line.name}, {"station", id}, {"transfer", s->transfer->to_json()}});
}

}  // namespace tvk::collector
