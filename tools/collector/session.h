// One line's side of an exchange: the handle the worker drives, and how an
// exchange is recorded (journal row, counters, the station's last error).
// Used by the poll round, the receive and the send of that line's worker,
// all on the worker's thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "tarvik32_line.h"
#include "tools/collector/causes.h"
#include "tools/collector/context.h"

namespace tvk::collector {

// Receives the progress of the call under way.
using progress_fn = std::function<void(uint32_t percent, int32_t bytes_done)>;

struct line_session {
    context &ctx;
    const line_entry &line;
    tvk_line *handle = nullptr;
    const std::atomic<bool> &stopping;
    bool line_gone = false;  // an exchange saw the line go: reopen it
    progress_fn on_progress;  // during a transfer call

    line_session(context &c, const line_entry &l, const std::atomic<bool> &stop) : ctx(c), line(l), stopping(stop) {}

    // Journals the exchange (polls only when they fail), counts it, and
    // keeps the causes as the station's last error when it failed.
    void record(exchange_record &e, exchange_kind kind);
    // The station's state changed: tell the subscribers.
    void publish_station(const std::string &id);
    // Keeps `why` as the station's last error (now) and publishes it.
    void station_problem(const std::string &id, const std::string &why);
    // The station's transfer moved on: tell the subscribers, at most four
    // times a second (`last` keeps the time of the last notice).
    void publish_progress(const std::string &id, int64_t &last);
};

// "ST0001" as the 6 NUL-filled bytes of a record.
void put_station_id(uint8_t out[6], const std::string &id);
std::string station_id_of(const uint8_t id[6]);

}  // namespace tvk::collector
