// The virtual line: a port backend with a virtual clock for the tests.
#include "tests/support/virtual_line.h"

#include <algorithm>
#include <limits>

namespace tvk::vline {

namespace {
// t has been reached at `now`, measured as elapsed time (wrap-safe).
bool reached(uint32_t t, uint32_t now) { return static_cast<int32_t>(now - t) >= 0; }
}  // namespace

struct line::impl {
    static line &l(void *self) { return *static_cast<line *>(self); }

    // Moves the clock forward to `target`, stopping at every pending arrival
    // on the way so the peer sees time move in the order things happen. With
    // `until_input`, stops at the first moment input is waiting.
    // Moves the clock to `target`, stopping early at input (`until_input`)
    // or at a stop request the peer makes meanwhile (`stop`, taken down then).
    // True when the stop signal ended the move.
    static bool move_to(line &ln, uint32_t target, bool until_input, const stop_signal *stop = nullptr) {
        // The peer sees the host as it is before the clock moves (RTS just
        // dropped): a wait may move the clock straight to its end.
        ln.run_peer();
        for (;;) {
            ln.deliver_due();
            if (until_input && !ln.inq_.empty()) return false;
            if (stop && stop_signal_raised(*stop)) {
                stop_signal_take(*stop);
                return true;
            }
            if (reached(target, ln.now_)) return false;
            uint32_t step = target;
            if (!ln.pending_.empty() && static_cast<int32_t>(target - ln.next_arrival()) > 0)
                step = ln.next_arrival();
            ln.now_ = step;
            ln.deliver_due();
            ln.run_peer();
        }
    }

    static result open_device(void *self, const line_clock &, const char *device, const stop_signal *) {
        line &ln = l(self);
        ln.device_ = device;
        if (ln.refuse_[0]) return RESULT_FAILED;
        ln.gone_ = false;
        ln.open_ = true;
        ln.index_ = -1;
        for (int i = 0; i < 4; ++i)
            if (ln.device_ == platform_device_name(i)) ln.index_ = i;
        return RESULT_OK;
    }
    static result read_state(void *self) { return l(self).refuse_[1] ? RESULT_FAILED : RESULT_OK; }
    static result apply_state(void *self, const line_params &p) {
        line &ln = l(self);
        if (ln.refuse_[2]) return RESULT_FAILED;
        if (ln.only_8n1_ && (p.data_bits != 8 || p.parity != 0)) return RESULT_FAILED;
        ln.applied_ = p;
        ln.dtr_ = true;
        set_rts_state(ln, true);  // the driver raises RTS when the state is applied
        return RESULT_OK;
    }
    static result create_event(void *self) { return l(self).refuse_[3] ? RESULT_FAILED : RESULT_OK; }
    static void setup_queues(void *self, uint32_t, uint32_t) { purge(self, true, true); }
    static void close_device(void *self) {
        line &ln = l(self);
        ln.open_ = false;
        ln.dtr_ = false;
        ln.gone_ = false;
    }
    static bool line_gone(void *self) { return l(self).gone_; }

    static result write(void *self, const uint8_t *bytes, uint32_t count, uint32_t *written) {
        line &ln = l(self);
        ln.write_requests_.push_back(count);
        ln.note_request();
        if (ln.gone_) {
            *written = 0;
            return IO_FAILED;
        }
        if (ln.writes_wait_for_line_ && !ln.writes_taken_at_once_) return write_until_sent(ln, bytes, count, written);
        uint32_t n = count;
        if (ln.stall_writes_) n = 0;
        if (ln.stall_after_ >= 0) {
            n = std::min<uint32_t>(count, static_cast<uint32_t>(ln.stall_after_));
            ln.stall_after_ -= static_cast<int64_t>(n);
        }
        for (uint32_t i = 0; i < n; ++i) ln.sent_.push_back(sent_byte{ln.now_, bytes[i], ln.rts_});
        if (n > 0) {
            ln.out_pending_ += n;
            ln.out_until_ = ln.now_ + ln.drain_ms_;
        }
        *written = n;
        if (n < count) {
            // The request never completes: its 100 ms pass, then it is given up.
            ln.run_peer();
            move_to(ln, ln.now_ + WRITE_WAIT_MS, false);
            return IO_WRITE_TIMEOUT;
        }
        ln.run_peer();
        return RESULT_OK;
    }

    // A request that completes only when its bytes have left the line: it
    // takes their time on the line at the applied speed; one that would take
    // longer than its bound is given up after the bound, its bytes unsent.
    static result write_until_sent(line &ln, const uint8_t *bytes, uint32_t count, uint32_t *written) {
        const line_params &p = ln.applied_;
        const uint32_t bits = 1 + p.data_bits + (p.parity != 0 ? 1 : 0) + (p.stop_bits == 0 ? 1 : 2);
        const uint64_t ms = (static_cast<uint64_t>(count) * bits * 1000 + p.baud_rate - 1) / p.baud_rate;
        ln.longest_write_ms_ = std::max<uint32_t>(ln.longest_write_ms_, static_cast<uint32_t>(ms));
        if (ms > WRITE_WAIT_MS) {
            *written = 0;
            move_to(ln, ln.now_ + WRITE_WAIT_MS, false);
            return IO_WRITE_TIMEOUT;
        }
        for (uint32_t i = 0; i < count; ++i) ln.sent_.push_back(sent_byte{ln.now_, bytes[i], ln.rts_});
        *written = count;
        move_to(ln, ln.now_ + static_cast<uint32_t>(ms), false);
        ln.run_peer();
        return RESULT_OK;
    }

    static result read(void *self, uint8_t *buffer, uint32_t count, uint32_t *got) {
        line &ln = l(self);
        ln.read_requests_.push_back(count);
        ln.note_request();
        if (ln.gone_) {
            *got = 0;
            return IO_RESULT_FAILED;
        }
        ln.deliver_due();
        if (ln.fail_reads_ > 0) {
            --ln.fail_reads_;
            ln.errors_ |= ln.fail_bits_;  // the flags the failed character left behind
            *got = 0;
            return IO_RESULT_FAILED;
        }
        uint32_t done = 0;
        const uint32_t deadline = ln.now_ + WRITE_WAIT_MS;
        for (;;) {
            const uint32_t n = std::min<uint32_t>(count - done, static_cast<uint32_t>(ln.inq_.size()));
            std::copy_n(ln.inq_.begin(), n, buffer + done);
            ln.inq_.erase(ln.inq_.begin(), ln.inq_.begin() + n);
            done += n;
            if (done == count) break;
            if (reached(deadline, ln.now_)) break;
            move_to(ln, deadline, true);  // a pending read completes when bytes arrive
        }
        *got = done;
        return done == count ? RESULT_OK : IO_RESULT_FAILED;
    }

    static void status(void *self, uint32_t *line_errors, uint32_t *in_count, uint32_t *out_count) {
        line &ln = l(self);
        ++ln.status_calls_;
        ln.note_request();
        ln.deliver_due();
        *line_errors = ln.errors_;
        ln.errors_ = 0;
        *in_count = ln.gone_ ? 0 : static_cast<uint32_t>(ln.inq_.size());
        *out_count = ln.gone_ ? 0 : static_cast<uint32_t>(ln.output_queued());
    }
    static void clear_break(void *self) { ++l(self).break_clears_; }
    static void set_rts_state(line &ln, bool on) {
        if (ln.rts_ != on || ln.rts_log_.empty()) ln.rts_log_.push_back(rts_change{ln.now_, on});
        ln.rts_ = on;
    }
    static result set_rts(void *self, int on) {
        line &ln = l(self);
        ln.note_request();
        if (!ln.open_) return IO_FAILED;
        set_rts_state(ln, on != 0);
        return RESULT_OK;
    }
    static void purge(void *self, bool tx, bool rx) {
        line &ln = l(self);
        ln.note_request();
        if (tx) {
            ++ln.purges_tx_;
            ln.out_pending_ = 0;
            ln.out_until_ = ln.now_;
        }
        if (rx) {
            ++ln.purges_rx_;
            ln.deliver_due();
            ln.inq_.clear();
        }
    }
    static void wait_input(void *self, const input_wait &wait) {
        line &ln = l(self);
        ln.note_request();
        if (ln.gone_) return;
        move_to(ln, ln.now_ + wait.max_ms, true, wait.stop);
    }
    static bool wait_output(void *self, uint32_t max_ms, const stop_signal *stop) {
        line &ln = l(self);
        ln.note_request();
        if (ln.output_queued() == 0) return false;
        uint32_t target = ln.now_ + max_ms;
        if (static_cast<int32_t>(ln.out_until_ - target) < 0) target = ln.out_until_;
        return move_to(ln, target, false, stop);
    }
    static uint32_t tick_ms(void *self) { return l(self).now_; }
    static void sleep_ms(void *self, uint32_t ms, pause_then next) {
        line &ln = l(self);
        ln.host_steps_.push_back(line::host_step{ln.now_, true, next});
        ln.advance(ms);
    }

    // Two tables: as a driver that buffers, and as a Win32 device whose
    // requests complete only when their bytes have left (set_writes_wait_for_line).
    static constexpr port_backend table(bool writes_wait_for_line) {
        return port_backend{"virtual line", open_device, read_state, apply_state, create_event, setup_queues,
                            close_device,   write,       read,       status,      clear_break,  set_rts,
                            purge,          wait_input,  wait_output, nullptr,    line_gone,    writes_wait_for_line};
    }
};

namespace {
constexpr port_backend buffered_backend = line::impl::table(false);
constexpr port_backend waiting_backend = line::impl::table(true);
}  // namespace

line::line() = default;

line::~line() {
    if (installed_) uninstall();
}

void line::install(tvk::line &host) {
    if (installed_) uninstall();
    host_ = &host;
    installed_ = true;
    port_use_backend(host, writes_wait_for_line_ ? &waiting_backend : &buffered_backend, this);
    host.clock = line_clock{this, impl::tick_ms, impl::sleep_ms};
}

void line::uninstall() {
    if (installed_ && host_) {
        port_use_backend(*host_, nullptr);
        host_->clock = line_clock{};
    }
    installed_ = false;
}

void line::set_writes_wait_for_line(bool on) {
    writes_wait_for_line_ = on;
    if (installed_) port_use_backend(*host_, on ? &waiting_backend : &buffered_backend, this);
}

void line::advance(uint32_t ms) { impl::move_to(*this, now_ + ms, false); }

void line::arrive(uint32_t at_ms, const bytes &b) {
    if (b.empty()) return;
    // Kept in time order; equal times in the order given.
    auto pos = std::find_if(pending_.begin(), pending_.end(), [&](const pending_input &p) {
        return static_cast<int32_t>(p.at_ms - at_ms) > 0;
    });
    pending_.insert(pos, pending_input{at_ms, b});
    deliver_due();
}

size_t line::input_waiting() const { return inq_.size(); }

bytes line::sent_bytes() const {
    bytes out;
    out.reserve(sent_.size());
    for (const auto &s : sent_) out.push_back(s.value);
    return out;
}

void line::clear_sent() {
    sent_.clear();
    taken_ = 0;
}

bytes line::take_host_output() {
    bytes out;
    for (size_t i = taken_; i < sent_.size(); ++i) out.push_back(sent_[i].value);
    taken_ = sent_.size();
    return out;
}

void line::fail_reads(int count, uint32_t line_bits) {
    fail_reads_ = count;
    fail_bits_ = line_bits;
}

void line::raise_errors(uint32_t line_bits) { errors_ |= line_bits; }

void line::refuse(open_step step, bool on) { refuse_[static_cast<int>(step)] = on; }

void line::deliver_due() {
    while (!pending_.empty() && reached(pending_.front().at_ms, now_)) {
        const bytes &d = pending_.front().data;
        inq_.insert(inq_.end(), d.begin(), d.end());
        pending_.erase(pending_.begin());
    }
}

void line::run_peer() {
    if (!peer_ || in_peer_) return;
    in_peer_ = true;
    peer_(*this);
    in_peer_ = false;
    deliver_due();
}

uint32_t line::next_arrival() const {
    return pending_.empty() ? now_ + std::numeric_limits<int32_t>::max() : pending_.front().at_ms;
}

size_t line::output_queued() const {
    if (out_pending_ == 0 || reached(out_until_, now_)) return 0;
    return out_pending_;
}

}  // namespace tvk::vline
