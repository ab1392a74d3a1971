// The event stream: everything the collector has to tell goes through here.
//   "event"    a journaled event (its id is the journal's); e.g. station_online,
//              file_received (data: the file's journal record), file_sent
//   "station"  a station's state changed (the whole state, as /api/stations)
//   "line"     a line's state changed (as /api/lines)
//   "progress" a transfer moved on (the station's transfer state); not kept
// Subscribers (the SSE stream of the HTTP interface; any other reporter)
// each get their own bounded queue. A subscriber that falls behind loses the
// oldest messages and is told so (overflowed): it then reads the journaled
// events it missed from the journal by id.
// A reporter that must lose nothing (the MQTT link's outbox) is a stager:
// it writes its messages inside the journal transaction of what they
// report, the event's own or a received file's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/collector/journal.h"

namespace tvk::collector {

struct bus_message {
    std::string type;  // event, station, line, progress
    int64_t id = 0;    // journal id of an event; 0 otherwise
    json body;
};

class subscription {
public:
    // `notify` (when given) runs after each message is queued, on the thread
    // that sent it: it must be quick and never block.
    explicit subscription(size_t capacity, std::function<void()> notify = {})
        : capacity_(capacity), notify_(std::move(notify)) {}
    // Waits up to timeout_ms for messages; returns what is queued (maybe none).
    std::vector<bus_message> wait(int timeout_ms, bool &overflowed);
    void push(const bus_message &m);
    void close();
    bool closed() const;

private:
    mutable std::mutex lock_;
    std::condition_variable cv_;
    std::deque<bus_message> queue_;
    size_t capacity_;
    std::function<void()> notify_;
    bool overflowed_ = false;
    bool closed_ = false;
};

class stager {
public:
    virtual ~stager() = default;
    // Inside the transaction that journals the event.
    virtual void stage_event(const event_row &e) = 0;
    // Inside the transaction that journals a received file; `path` is where
    // its content lies now.
    virtual void stage_file(const file_row &f, const std::string &path) = 0;
    // After such a transaction committed.
    virtual void staged() = 0;
};

class event_bus {
public:
    explicit event_bus(journal &j) : journal_(j) {}

    // Journals the event, then hands it to every subscriber; returns its id
    // (0 when the journal could not take it: it is still handed on).
    int64_t emit(const std::string &kind, const std::string &line, const std::string &station,
                 const std::string &message, json data = json::object());
    // A state change or progress: to the subscribers only.
    void notify(const std::string &type, json body);

    std::shared_ptr<subscription> subscribe(size_t capacity = 1024, std::function<void()> notify = {});
    // Set once, before any thread emits.
    void set_stager(stager *s) { stager_ = s; }
    // For the file's journal transaction (nothing without a stager).
    void stage_file(const file_row &f, const std::string &path) {
        if (stager_) stager_->stage_file(f, path);
    }
    void staged() {
        if (stager_) stager_->staged();
    }
    void unsubscribe(const std::shared_ptr<subscription> &s);
    size_t subscribers() const;
    // Wakes and closes every subscription (at shutdown).
    void close_all();
    // Also printed as a log line on stderr (the service's journal in systemd).
    void set_log(bool on) { log_ = on; }

private:
    void deliver(const bus_message &m);

    journal &journal_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<subscription>> subs_;
    bool log_ = true;
    stager *stager_ = nullptr;
};

json event_json(const event_row &e);

}  // namespace tvk::collector
