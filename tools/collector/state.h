// The live state of the collector: every line, every station, the transfers
// under way and the counters behind /metrics. The line workers write it, the
// HTTP threads (and anything else that reports) read snapshots of it; one
// lock guards it all and is never held across a library call.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/collector/journal.h"

namespace tvk::collector {

struct transfer_state {
    std::string direction;  // receive, send
    std::string file;       // the file in transfer
    int files_done = 0, files_total = 0;
    int64_t done = 0, total = 0;  // bytes over the transfer (total 0: not known)
    int64_t started = 0;
    json to_json() const;
};

struct station_state {
    std::string line, id, label;
    std::optional<bool> online;  // none: not heard of yet
    int64_t last_seen = 0;       // ms; 0: never
    int missed = 0;              // polls without an answer since the last one
    bool record_known = false;
    station_record record;
    int32_t reply_form = 0;
    std::string last_error;
    int64_t last_error_at = 0;
    int outbox_files = 0;
    int64_t outbox_bytes = 0;
    std::optional<transfer_state> transfer;
    int64_t files_received = 0, files_sent = 0, files_failed = 0;
    json to_json() const;
};

// Exchange durations, seconds, as a Prometheus histogram.
constexpr std::array<double, 12> DURATION_BUCKETS = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
struct histogram {
    std::array<uint64_t, DURATION_BUCKETS.size()> buckets{};  // counts of observations <= the bound
    uint64_t count = 0;
    double sum = 0;
    void observe(double seconds);
};

struct line_counters {
    uint64_t polls = 0, answers = 0;
    uint64_t bytes_in = 0, bytes_out = 0, files_in = 0, files_out = 0, files_failed = 0;
    uint64_t line_drops = 0, opens_failed = 0, cycles = 0;
    std::map<std::string, uint64_t> failures;      // by cause
    std::map<std::string, histogram> durations;     // by exchange kind
};

struct line_state {
    std::string name, device;
    std::string status = "starting";  // starting, up, down, paused, stopped
    int64_t since = 0;
    std::string last_error;
    int64_t retry_at = 0;  // when down: the next attempt (ms)
    int64_t last_cycle_ms = 0;
    line_counters counters;
    json to_json() const;
};

// The link to the MQTT broker, when one is configured.
struct mqtt_state {
    bool enabled = false;
    std::string broker, client_id, base_topic;
    std::string status = "starting";  // starting, connecting, up, down, stopped
    int64_t since = 0;
    std::string last_error;
    int64_t retry_at = 0;   // when down: the next attempt (ms)
    uint64_t connects = 0;  // connections the broker accepted
    uint64_t published = 0; // messages the broker acknowledged (outbox and retained states)
    uint64_t refused = 0;   // messages the broker refused (dropped, with an event)
    std::map<std::string, uint64_t> commands;  // commands answered, by the reply's status
    json to_json() const;
};

class live_state {
public:
    void add_line(line_state l);
    void add_station(station_state s);

    // Runs f on the line / station under the lock; false when unknown.
    template <typename F> bool with_line(const std::string &name, F f) {
        std::lock_guard<std::mutex> hold(lock_);
        for (line_state &l : lines_)
            if (l.name == name) {
                f(l);
                return true;
            }
        return false;
    }
    template <typename F> bool with_station(const std::string &id, F f) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = stations_.find(id);
        if (it == stations_.end()) return false;
        f(it->second);
        return true;
    }

    std::vector<line_state> lines() const;
    std::vector<station_state> stations(const std::string &line = {}) const;
    std::optional<station_state> station(const std::string &id) const;
    bool has_station(const std::string &id) const;
    bool has_line(const std::string &name) const;

    template <typename F> void with_mqtt(F f) {
        std::lock_guard<std::mutex> hold(lock_);
        f(mqtt_);
    }
    mqtt_state mqtt() const;

private:
    mutable std::mutex lock_;
    std::vector<line_state> lines_;
    std::map<std::string, station_state> stations_;  // by ID: an ID is on one line
    std::vector<std::string> order_;                 // the IDs as configured, ring by ring
    mqtt_state mqtt_;
};

}  // namespace tvk::collector
