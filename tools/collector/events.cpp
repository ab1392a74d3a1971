/*
 * Journals events and hands them, along with state changes and progress, to in-process
 * subscribers. emit writes the row first, so the message that deliver pushes already carries the
 * journal id; notify skips the journal and sends id 0. Each subscription has its own queue, filled
 * by push and drained by wait. The bus lock guards the list of subscribers, a subscription's lock
 * its queue and flags; close_all takes the bus lock first, then theirs.
 */
#include "tools/collector/events.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/collector/clock.h"

namespace tvk::collector {

std::vector<bus_message> subscription::wait(int timeout_ms, bool &overflowed) {
    std::unique_lock<std::mutex> hold(lock_);
    // close ends the wait early too, and whatever was queued by then is still returned.
    cv_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return !queue_.empty() || closed_; });
    std::vector<bus_message> out(queue_.begin(), queue_.end());
    queue_.clear();
    overflowed = overflowed_;
    overflowed_ = false;
    return out;
}

void subscription::push(const bus_message &m) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        // With capacity 3, pushing 1 to 5 before a wait leaves 3, 4, 5 and sets the flag, which
        // that wait reports once and clears.
        if (queue_.size() >= capacity_) {
            queue_.pop_front();
            overflowed_ = true;
        }
        queue_.push_back(m);
    }
    cv_.notify_one();
    // Runs with lock_ released, so the callback can call wait or closed on this subscription
    // without a deadlock.
    if (notify_) notify_();
}

void subscription::close() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool subscription::closed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return closed_;
}

json event_json(const event_row &e) {
    return {{"id", e.id},
            {"at", iso8601(e.at)},
            {"line", e.line.empty() ? json(nullptr) : json(e.line)},
            {"station", e.station.empty() ? json(nullptr) : json(e.station)},
            {"kind", e.kind},
            {"message", e.message},
            {"data", e.data}};
}

int64_t event_bus::emit(const std::string &kind, const std::string &line, const std::string &station,
                        const std::string &message, json data) {
    event_row e;
    e.at = now_ms();
    e.line = line;
    e.station = station;
    e.kind = kind;
    e.message = message;
    e.data = std::move(data);
    if (stager_) {
        // The event and what a stager makes of it, together or not at all.
        journal::transaction tx(journal_);
        if (journal_.add_event(e)) stager_->stage_event(e);
        // A failed commit leaves no row, so the id goes back to 0: subscribers still get the
        // message, but staged is not called.
        if (!tx.commit()) e.id = 0;
    } else {
        journal_.add_event(e);
    }
    if (log_) {
        std::string who = line.empty() ? "" : line + (station.empty() ? "" : "/" + station) + ": ";
        fprintf(stderr, "tarvik-collector: %s%s\n", who.c_str(), message.c_str());
    }
    deliver({"event", e.id, event_json(e)});
    if (stager_ && e.id) stager_->staged();
    return e.id;
}

void event_bus::notify(const std::string &type, json body) { deliver({type, 0, std::move(body)}); }

void event_bus::deliver(const bus_message &m) {
    // Pushing from a copy keeps the bus lock free while callbacks run, so they may subscribe or
    // unsubscribe. A subscription removed meanwhile can still receive this message; the shared_ptr
    // keeps it alive.
    std::vector<std::shared_ptr<subscription>> subs;
    {
        std::lock_guard<std::mutex> hold(lock_);
        subs = subs_;
    }
    for (auto &s : subs) s->push(m);
}

std::shared_ptr<subscription> event_bus::subscribe(size_t capacity, std::function<void()> notify) {
    auto s = std::make_shared<subscription>(capacity, std::move(notify));
    std::lock_guard<std::mutex> hold(lock_);
    subs_.push_back(s);
    return s;
}

void event_bus::unsubscribe(const std::shared_ptr<subscription> &s) {
    std::lock_guard<std::mutex> hold(lock_);
    subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
}

size_t event_bus::subscribers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return subs_.size();
}

void event_bus::close_all() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto &s : subs_) s->close();
}

}  // namespace tvk::collector
