// The virtual line: a port backend for tests, with a virtual millisecond
// clock. Waiting costs no real time: sleep_ms and the bounded waits advance
// the clock, straight to the next input byte or the end of the wait.
//
// A test (or a scripted peer, such as the station emulator) feeds bytes that
// reach the host's input queue at chosen virtual times, and reads back every
// byte the host wrote with its time and the RTS state at that moment.
// Faults can be injected: line errors, failing reads, stalled writes and
// refused open steps.
//
// It is installed on one library line (the default line unless told): as
// that line's port backend, with itself as the backend's state, and as the
// line's clock. Single-threaded: the peer runs inside the host's calls,
// whenever the host has written or the clock has moved.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include <string>

#include "line.h"
#include "port/port.h"

namespace tvk::vline {

struct sent_byte {
    uint32_t at_ms;  // virtual time the host wrote it
    uint8_t value;
    bool rts;        // RTS raised when it was written
};

struct rts_change {
    uint32_t at_ms;
    bool on;
};

using bytes = std::vector<uint8_t>;

class line {
public:
    line();
    ~line();  // uninstalls if installed
    line(const line &) = delete;
    line &operator=(const line &) = delete;

    // Becomes the port backend and the clock of `host` (port_use_backend);
    // one virtual line per library line at a time.
    void install(tvk::line &host = default_line());
    void uninstall();
    tvk::line &host() const { return *host_; }

    // ---- clock ----
    uint32_t now() const { return now_; }
    void set_now(uint32_t t) { now_ = t; }  // e.g. close to the 32-bit wrap
    void advance(uint32_t ms);              // lets time pass (runs the peer)

    // ---- input to the host ----
    void arrive(uint32_t at_ms, const bytes &b);  // bytes enter the input queue at at_ms
    void arrive_after(uint32_t delay_ms, const bytes &b) { arrive(now_ + delay_ms, b); }
    void arrive_now(const bytes &b) { arrive(now_, b); }
    size_t input_waiting() const;  // bytes already in the host's input queue

    // ---- output of the host ----
    const std::vector<sent_byte> &sent() const { return sent_; }
    bytes sent_bytes() const;  // values only
    void clear_sent();
    // Bytes written since the last call (for a peer).
    bytes take_host_output();
    bool rts() const { return rts_; }
    bool dtr() const { return dtr_; }
    const std::vector<rts_change> &rts_log() const { return rts_log_; }

    // ---- faults ----
    // The next `count` byte reads fail (-5006); each failing read raises
    // `line_bits` (LINE_*) in the driver's error flags. A failing read takes
    // no byte from the input queue.
    void fail_reads(int count, uint32_t line_bits);
    // Raises line-error flags now, as the driver would after a bad character.
    void raise_errors(uint32_t line_bits);
    // Writes do not complete: each write request waits its 100 ms and times out.
    void stall_writes(bool on) { stall_writes_ = on; }
    // The next `count` bytes are written, then writes stall (as stall_writes);
    // a negative count ends it.
    void stall_writes_after(int64_t count) { stall_after_ = count; }
    // Bytes the host writes stay in the output queue this long (drain time).
    void set_drain_ms(uint32_t ms) { drain_ms_ = ms; }
    // The line hangs up (as a pseudo-terminal whose far end closed): reads
    // and writes fail, the backend reports the line gone until the close.
    void hang_up() { gone_ = true; }
    // Write requests complete only when their bytes have left the line, as
    // on a Win32 serial device: each takes its bytes' time at the applied
    // speed, and one longer than WRITE_WAIT_MS times out unsent.
    void set_writes_wait_for_line(bool on);
    // With writes that wait for the line: the device takes the bytes at once
    // all the same (a USB adapter, a virtual port), or again at the line's pace.
    void set_writes_taken_at_once(bool on) { writes_taken_at_once_ = on; }
    // Refuse one step of tvk_open.
    enum class open_step { device, read_state, apply_state, event };
    void refuse(open_step step, bool on = true);
    // Refuse line settings the device cannot take (as a pty refuses 7 bits).
    void accept_only_8n1(bool on) { only_8n1_ = on; }

    // ---- what the host did to the device ----
    bool device_open() const { return open_; }
    // "com1".."com4" (as the platform names them) opened as index 0..3; -1 for another name.
    int opened_index() const { return index_; }
    const std::string &opened_device() const { return device_; }
    const line_params &applied() const { return applied_; }
    int purges_tx() const { return purges_tx_; }
    int purges_rx() const { return purges_rx_; }
    int break_clears() const { return break_clears_; }
    int status_calls() const { return status_calls_; }
    // Byte counts of every write and read request, in order.
    const std::vector<uint32_t> &write_requests() const { return write_requests_; }
    const std::vector<uint32_t> &read_requests() const { return read_requests_; }
    uint32_t longest_write_ms() const { return longest_write_ms_; }
    uint32_t pending_errors() const { return errors_; }
    // The host's pauses and its requests to the device (writes, reads,
    // queue counts, waits, RTS, purges), in order: what came right after
    // each pause, and what the host said would.
    struct host_step {
        uint32_t at_ms;
        bool pause;       // else a request to the device
        pause_then next;  // a pause's announced successor
    };
    const std::vector<host_step> &host_steps() const { return host_steps_; }

    // ---- peer ----
    // Called after every host write and whenever the clock moves, with the
    // line; the peer takes the host's bytes with take_host_output() and
    // answers with arrive()/arrive_after().
    using peer_fn = std::function<void(line &)>;
    void set_peer(peer_fn peer) { peer_ = std::move(peer); }
    // The clock stops at `at_ms` and the peer runs then, even if nothing
    // arrives at that time (a timer of the peer, such as a reply timeout):
    // an arrival without bytes, kept in time order with the others.
    void wake_at(uint32_t at_ms) {
        auto pos = pending_.begin();
        while (pos != pending_.end() && static_cast<int32_t>(pos->at_ms - at_ms) <= 0) ++pos;
        pending_.insert(pos, pending_input{at_ms, bytes{}});
        deliver_due();
    }

    // ---- backend entry points (used by the port_backend table) ----
    struct impl;

private:
    friend struct impl;
    struct pending_input {
        uint32_t at_ms;
        bytes data;
    };
    void deliver_due();    // moves due input into the queue
    void run_peer();
    uint32_t next_arrival() const;  // earliest pending arrival (only with pending_ not empty)
    size_t output_queued() const;   // bytes still in the output queue now
    void note_request() { host_steps_.push_back(host_step{now_, false, pause_then::request}); }

    uint32_t now_ = 100000;
    bool installed_ = false;
    tvk::line *host_ = nullptr;
    bool open_ = false;
    int index_ = -1;
    std::string device_;
    bool rts_ = false;
    bool dtr_ = false;
    line_params applied_{};
    std::vector<pending_input> pending_;
    std::vector<uint8_t> inq_;
    std::vector<sent_byte> sent_;
    size_t taken_ = 0;
    std::vector<rts_change> rts_log_;
    uint32_t errors_ = 0;
    int fail_reads_ = 0;
    uint32_t fail_bits_ = 0;
    bool stall_writes_ = false;
    int64_t stall_after_ = -1;
    uint32_t drain_ms_ = 0;
    uint32_t out_until_ = 0;  // output queue empty from this time on
    size_t out_pending_ = 0;
    bool refuse_[4] = {false, false, false, false};
    bool only_8n1_ = false;
    int purges_tx_ = 0, purges_rx_ = 0, break_clears_ = 0, status_calls_ = 0;
    bool in_peer_ = false;
    bool gone_ = false;
    bool writes_wait_for_line_ = false;
    bool writes_taken_at_once_ = false;
    uint32_t longest_write_ms_ = 0;
    std::vector<uint32_t> write_requests_;
    std::vector<uint32_t> read_requests_;
    std::vector<host_step> host_steps_;
    peer_fn peer_;
};

}  // namespace tvk::vline
