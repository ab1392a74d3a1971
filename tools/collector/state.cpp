/*
 * Holds the collector's state behind one mutex and turns copies of it into JSON. Readers get whole
 * copies made under the lock, so they can format or keep them while the workers go on writing; the
 * to_json methods take no lock themselves. The mutex is not recursive, so a function passed to
 * with_line, with_station or with_mqtt must not call back into the same live_state. Stations sit
 * in a map for lookup by ID, with a separate list that keeps their order.
 */
#include "tools/collector/state.h"

#include "tools/collector/clock.h"

namespace tvk::collector {

namespace {

// Zero marks a time that was never set, shown as null rather than as a date in 1970.
json time_or_null(int64_t ms) { return ms ? json(iso8601(ms)) : json(nullptr); }

}  // namespace

json transfer_state::to_json() const {
    return {{"direction", direction}, {"file", file},   {"files_done", files_done}, {"files_total", files_total},
            {"done", done},           {"total", total}, {"started", time_or_null(started)}};
}

json station_state::to_json() const {
    // The short reply carries no file count and no total: null, as in the
    // host tool's poll report.
    const bool full_reply = record_known && reply_form == 0;
    // Unknown values go out as null so that a reader can tell them from a real zero or false:
    // online is null until it has been set, and status, kind and reply are null until a record is
    // known.
    json j = {{"line", line},
              {"id", id},
              {"label", label},
              {"online", online ? json(*online) : json(nullptr)},
              {"last_seen", time_or_null(last_seen)},
              {"missed_polls", missed},
              {"status", record_known ? json(record.status) : json(nullptr)},
              {"kind", record_known ? json(record.kind) : json(nullptr)},
              {"files_waiting", full_reply ? json(record.file_count) : json(nullptr)},
              {"bytes_waiting", full_reply ? json(record.total_bytes) : json(nullptr)},
              {"reply", record_known ? json(full_reply ? "full" : "short") : json(nullptr)},
              {"last_error", last_error.empty() ? json(nullptr) : json(last_error)},
              {"last_error_at", time_or_null(last_error_at)},
              {"outbox_files", outbox_files},
              {"outbox_bytes", outbox_bytes},
              {"files_received", files_received},
              {"files_sent", files_sent},
              {"files_failed", files_failed},
              {"transfer", transfer ? transfer->to_json() : json(nullptr)}};
    return j;
}

void histogram::observe(double seconds) {
    // Buckets are cumulative, so there is no break at the first match: 0.3 s raises the nine from
    // 0.5 up to 300, and 400 s raises none but still enters count and sum.
    for (size_t i = 0; i < DURATION_BUCKETS.size(); ++i)
        if (seconds <= DURATION_BUCKETS[i]) ++buckets[i];
    ++count;
    sum += seconds;
}

// Failed opens, failures by cause and durations are kept in the counters but left out of this
// object.
json line_state::to_json() const {
    return {{"name", name},
            {"device", device},
            {"status", status},
            {"since", time_or_null(since)},
            {"last_error", last_error.empty() ? json(nullptr) : json(last_error)},
            {"retry_at", time_or_null(retry_at)},
            {"last_cycle_ms", last_cycle_ms},
            {"cycles", counters.cycles},
            {"polls", counters.polls},
            {"answers", counters.answers},
            {"files_received", counters.files_in},
            {"files_sent", counters.files_out},
            {"files_failed", counters.files_failed},
            {"bytes_received", counters.bytes_in},
            {"bytes_sent", counters.bytes_out},
            {"line_drops", counters.line_drops}};
}

json mqtt_state::to_json() const {
    // Starting from an object keeps the field {} rather than null when no command has been
    // counted.
    json counts = json::object();
    for (const auto &[status, n] : commands) counts[status] = n;
    return {{"enabled", enabled},       {"broker", broker},
            {"client_id", client_id},   {"base_topic", base_topic},
            {"status", status},         {"since", time_or_null(since)},
            {"last_error", last_error.empty() ? json(nullptr) : json(last_error)},
            {"retry_at", time_or_null(retry_at)},
            {"connects", connects},     {"published", published},
            {"refused", refused},       {"commands", counts}};
}

mqtt_state live_state::mqtt() const {
    std::lock_guard<std::mutex> hold(lock_);
    return mqtt_;
}

void live_state::add_line(line_state l) {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(std::move(l));
}

void live_state::add_station(station_state s) {
    std::lock_guard<std::mutex> hold(lock_);
    // The ID is copied out before s is moved from.
    std::string id = s.id;
    // An ID added again replaces its state but keeps its first place in the order.
    if (!stations_.count(id)) order_.push_back(id);
    stations_[id] = std::move(s);
}

std::vector<line_state> live_state::lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
}

std::vector<station_state> live_state::stations(const std::string &line) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<station_state> out;
    // In the configuration's order: line by line, each in its ring order.
    for (const std::string &id : order_) {
        // The lookup finds each ID, because add_station fills map and list under the same lock and
        // nothing takes entries out.
        const station_state &s = stations_.at(id);
        if (line.empty() || s.line == line) out.push_back(s);
    }
    return out;
}

std::optional<station_state> live_state::station(const std::string &id) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = stations_.find(id);
    if (it == stations_.end()) return std::nullopt;
    return it->second;
}

bool live_state::has_station(const std::string &id) const {
    std::lock_guard<std::mutex> hold(lock_);
    return stations_.count(id) != 0;
}

bool live_state::has_line(const std::string &name) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const line_state &l : lines_)
        if (l.name == name) return true;
    return false;
}

}  // namespace tvk::collector
