/*
 * Runs one line from a single thread, which makes all the library's exchanges. On each turn run()
 * finds the line paused, closed or open; when it is open, cycle() polls the ring and hands each
 * answer to serve(), with queued disconnects carried out in between. Other threads set flags,
 * queue requests and wake the thread; apart from the stop request they leave the line handle
 * alone, so open_ needs no lock. An exchange reports a lost port through session_.line_gone, and
 * run() then closes the line and opens it again after a wait.
 */
#include "tools/collector/line_worker.h"

#include <cerrno>
#include <cstring>

#include "tools/collector/clock.h"
#include "tools/collector/collect.h"
#include "tools/collector/deliver.h"

namespace tvk::collector {

namespace {

// The wait doubles after each failed open: 1, 2, 4, 8, 16 and 32 s, then 60 s, because 64 is cut
// to the cap.
constexpr int64_t FIRST_RETRY_MS = 1000;
constexpr int64_t LAST_RETRY_MS = 60000;

}  // namespace

line_worker::line_worker(context &ctx, const line_entry &line)
    : ctx_(ctx), line_(line), session_(ctx, line, stopping_) {}

// The handle is freed only after the join, since the thread uses it until run() returns. A worker
// that was never started has neither handle nor thread, and passes through here unharmed.
line_worker::~line_worker() {
    request_stop();
    join();
    if (session_.handle) tvk_line_free(session_.handle);
}

// The library takes a plain function and a user pointer, hence a static method; start() passed
// this object as the pointer.
void line_worker::on_progress(void *user, uint32_t percent, int32_t done) {
    auto *self = static_cast<line_worker *>(user);
    if (self->session_.on_progress) self->session_.on_progress(percent, done);
}

// The callback and the station table are set before the thread exists, so nothing else uses the
// handle meanwhile. After a false return no thread runs, and a handle already made is left for the
// destructor.
bool line_worker::start(std::string &why) {
    session_.handle = tvk_line_new();
    if (!session_.handle) {
        why = "line " + line_.name + ": the library could not make a line (out of memory)";
        return false;
    }
    tvk_line_setprogress(session_.handle, &line_worker::on_progress, this);
    for (const station_entry &s : line_.stations)
        if (tvk_line_idtbladd(session_.handle, s.id.c_str()) != TVK_OK) {
            why = "line " + line_.name + ": the library's station table refused " + s.id;
            return false;
        }
    thread_ = std::thread([this] { run(); });
    return true;
}

void line_worker::request_stop() {
    // Set before the library is told and the thread woken: when the exchange or the wait ends, the
    // flag is already there and no new round begins.
    stopping_ = true;
    if (session_.handle) tvk_line_stopreq(session_.handle);
    wake();
}

void line_worker::join() {
    if (thread_.joinable()) thread_.join();
}

void line_worker::pause() {
    want_pause_ = true;
    wake();
}

void line_worker::resume() {
    want_pause_ = false;
    wake();
}

// Only queues the request. `done` runs later on the line's thread, so a slow callback holds up the
// polling. While the port is closed the request stays queued.
void line_worker::disconnect(const std::string &station, disconnect_done done) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        disconnects_.push_back({station, std::move(done)});
    }
    wake();
}

void line_worker::wake() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        woken_ = true;
    }
    cv_.notify_all();
}

// A wake that came while the thread was busy is kept in woken_ and ends the next wait at once, so
// none is lost between two waits.
void line_worker::idle_until(int64_t deadline) {
    std::unique_lock<std::mutex> hold(lock_);
    const bool paused_now = want_pause_;
    // A pause or resume since the wait began ends it. While paused, a queued disconnect alone does
    // not, since it cannot be made until the port is open again.
    while (!stopping_ && !woken_ && want_pause_ == paused_now && (paused_now || disconnects_.empty())) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        // Waiting in slices of at most a second also keeps the INT64_MAX deadline of a pause from
        // overflowing when milliseconds become the clock's finer units.
        cv_.wait_for(hold, std::chrono::milliseconds(std::min<int64_t>(left, 1000)));
    }
    woken_ = false;
}

void line_worker::set_status(const std::string &status, const std::string &error, int64_t retry_at) {
    bool changed = false;
    json snapshot;
    ctx_.state.with_line(line_.name, [&](line_state &l) {
        changed = l.status != status || l.last_error != error || l.retry_at != retry_at;
        // `since` moves only with the status itself: a line that stays down through many retries
        // keeps the time it went down, while its error and retry time are renewed.
        if (l.status != status) l.since = now_ms();
        l.status = status;
        l.last_error = error;
        l.retry_at = retry_at;
        snapshot = l.to_json();
    });
    if (changed) ctx_.bus.notify("line", snapshot);
}

bool line_worker::open_line(std::string &why) {
    tvk_comprm settings = line_.settings();
    // Cleared first, so that an error left by an earlier call is not given as the reason, and
    // copied right after the open, before another call can change it.
    errno = 0;
    const int32_t r = tvk_line_open(session_.handle, line_.device.c_str(), &settings);
    const int saved = errno;
    if (r != TVK_OK) {
        why = "cannot open " + line_.device;
        if (saved) why += std::string(": ") + strerror(saved);
        else if (r == TVK_BAD_ARGUMENT) why += ": the line settings were refused";
        ctx_.state.with_line(line_.name, [&](line_state &l) { ++l.counters.opens_failed; });
        return false;
    }
    open_ = true;
    // Left set from the last drop, it would make run() close the fresh port again after its first
    // round.
    session_.line_gone = false;
    return true;
}

// With the port already closed this only sets the status, as when the collector stops a line that
// never came up.
void line_worker::close_line(const std::string &status, const std::string &why) {
    if (open_) tvk_line_close(session_.handle);
    open_ = false;
    set_status(status, why);
}

void line_worker::refresh_outboxes() {
    for (const station_entry &st : line_.stations) {
        const outbox_summary o = look_at_outbox(ctx_, st.id);
        bool changed = false;
        ctx_.state.with_station(st.id, [&](station_state &s) {
            changed = s.outbox_files != o.files || s.outbox_bytes != o.bytes;
            s.outbox_files = o.files;
            s.outbox_bytes = o.bytes;
        });
        if (changed) session_.publish_station(st.id);
    }
}

// Takes one request at a time and releases lock_ before the exchange, so callers of disconnect()
// never wait for the line.
void line_worker::run_commands() {
    for (;;) {
        disconnect_request request;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (disconnects_.empty() || stopping_ || !open_) return;
            request = std::move(disconnects_.front());
            disconnects_.pop_front();
        }
        const std::string &station = request.station;
        tvk_discprm target{};
        put_station_id(target.station_id, station);
        exchange_record e;
        e.at = now_ms();
        e.station = station;
        const int64_t t0 = monotonic_ms();
        e.result = tvk_line_disconnect(session_.handle, 0, &target);
        e.duration_ms = monotonic_ms() - t0;
        e.error_word = static_cast<uint32_t>(tvk_line_geterrinf(session_.handle));
        // The causes are still empty here; the event and the callback below read them after
        // record() has had the exchange.
        session_.record(e, exchange_kind::disconnect);
        if (e.result == TVK_OK)
            ctx_.bus.emit("station_disconnected", line_.name, station, station + " was told to disconnect and acknowledged");
        else
            ctx_.bus.emit("disconnect_failed", line_.name, station,
                          "disconnect of " + station + " failed: " + (e.causes.empty() ? "no cause given" : e.causes),
                          {{"result", e.result}, {"error_word", e.error_word}});
        if (request.done) request.done(e.result, e.causes);
        session_.publish_station(station);
        if (session_.line_gone) return;
    }
}

void line_worker::serve(const poll_answer &a) {
    // The file count is used only when reply_form is 0. The outbox gets its turn either way,
    // unless the receiving ended with a stop or a lost line.
    if (a.record.reply_form == 0 && a.record.file_count > 0) receive_from(session_, a);
    if (stopping_ || session_.line_gone) return;
    deliver_outbox(session_, a.id, a.record.kind);
}

void line_worker::cycle() {
    const int64_t started = monotonic_ms();
    refresh_outboxes();
    poll_ring ring(session_);
    ring.round([&](const std::vector<poll_answer> &answers) {
        for (const poll_answer &a : answers) {
            // Tested before each answer, so a pause or stop waits for at most the station being
            // served, not for the rest of the batch.
            if (stopping_ || session_.line_gone || want_pause_) return false;
            serve(a);
            run_commands();
        }
        return !want_pause_;
    });
    json snapshot;
    ctx_.state.with_line(line_.name, [&](line_state &l) {
        ++l.counters.cycles;
        // The time covers the whole round, with transfers and disconnects, and a round cut short
        // by a pause counts as well.
        l.last_cycle_ms = monotonic_ms() - started;
        snapshot = l.to_json();
    });
    // The line's health (counters, round time) once per round.
    ctx_.bus.notify("line", snapshot);
}

void line_worker::run() {
    int64_t delay = FIRST_RETRY_MS;
    int64_t next_open = 0;  // monotonic ms
    bool said_down = false, said_paused = false;
    while (!stopping_) {
        if (want_pause_) {
            if (!said_paused) {
                // close_line() does nothing for a line that was down, so the status is set once
                // more below; for an open line that second call changes nothing and sends no
                // notice.
                if (open_) close_line("paused", "");
                set_status("paused");
                ctx_.bus.emit("line_paused", line_.name, "", "line " + line_.name + " is paused (its port is closed)");
                said_paused = true;
            }
            idle_until(INT64_MAX);
            continue;
        }
        if (said_paused) {
            said_paused = false;
            ctx_.bus.emit("line_resumed", line_.name, "", "line " + line_.name + " resumes");
            // A resume opens the port at once, whatever wait was left from failures before the
            // pause.
            delay = FIRST_RETRY_MS;
            next_open = 0;
        }
        if (!open_) {
            if (monotonic_ms() < next_open) {
                idle_until(next_open);
                continue;
            }
            std::string why;
            if (!open_line(why)) {
                // One event for each outage: later failed tries only renew the status, until an
                // open succeeds and clears said_down.
                if (!said_down) {
                    ctx_.bus.emit("line_down", line_.name, "", why + "; trying again, at first every second",
                                  {{"device", line_.device}, {"error", why}});
                    said_down = true;
                }
                // The retry time shown is wall-clock time; next_open is monotonic, so setting the
                // system clock does not shift the retry.
                set_status("down", why, now_ms() + delay);
                next_open = monotonic_ms() + delay;
                delay = std::min(delay * 2, LAST_RETRY_MS);
                continue;
            }
            delay = FIRST_RETRY_MS;
            said_down = false;
            set_status("up");
            ctx_.bus.emit("line_up", line_.name, "", "line " + line_.name + " is up on " + line_.device,
                          {{"device", line_.device}});
        }
        const int64_t started = monotonic_ms();
        cycle();
        run_commands();
        if (session_.line_gone && !stopping_) {
            ctx_.state.with_line(line_.name, [&](line_state &l) { ++l.counters.line_drops; });
            const std::string why = "the line is gone (device closed or hung up, connection dropped)";
            close_line("down", why);
            ctx_.bus.emit("line_down", line_.name, "", "line " + line_.name + ": " + why + "; reopening",
                          {{"device", line_.device}, {"error", why}});
            // The drop has been announced, so a failed reopen does not emit line_down a second
            // time.
            said_down = true;
            next_open = monotonic_ms() + delay;
            set_status("down", why, now_ms() + delay);
            delay = std::min(delay * 2, LAST_RETRY_MS);
            continue;
        }
        // Counted from the start of the round: with an interval of 5000 ms and a round of 3200 ms
        // the wait is 1800 ms, and after a round of 6000 ms there is none.
        if (ctx_.cfg.poll_interval_ms > 0) idle_until(started + ctx_.cfg.poll_interval_ms);
    }
    close_line("stopped", "");
    // Whoever waits for a disconnect that was not made hears so.
    std::deque<disconnect_request> left;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Swapped out under the lock and called without it, so a callback may use this worker
        // without blocking on lock_.
        left.swap(disconnects_);
    }
    for (disconnect_request &r : left)
        if (r.done) r.done(TVK_STOPPED, "not carried out: the collector stopped first");
}

}  // namespace tvk::collector
