// Frame reception: takes the DLE envelope apart byte by byte, checks block
// check and sequence number, and turns what the peer said into one event.
#include "control/control.h"
#include "link/link.h"
#include "link/link_core.h"
#include "link/run.h"
#include "port/port.h"

namespace tvk {

namespace {

struct event_pair {
    uint8_t key;
    uint8_t event;
};

// Control character after DLE between frames; ended by 0xFF.
constexpr event_pair control_event_table[] = {
    {ACK, EV_ACK}, {NAK, EV_NAK}, {ENQ, EV_ENQ}, {EOT, EV_EOT}, {0xFF, EV_NONE},
};

// Frame type; ended by 0x00. The four known types without an event are
// listed so that the table documents them.
constexpr event_pair type_event_table[] = {
    {0x21, EV_TYPE21}, {0x22, EV_TYPE22}, {0x24, EV_TYPE24}, {0x25, EV_TYPE25},
    {0x31, EV_NONE},   {0x32, EV_NONE},   {0x35, EV_NONE},   {0xF1, EV_NONE},
    {0x00, EV_NONE},
};

// Searches up to the end pair; the end marker itself is never compared.
template <size_t N>
constexpr uint8_t lookup(const event_pair (&table)[N], uint8_t key) {
    for (size_t i = 0; i + 1 < N; ++i)
        if (table[i].key == key) return table[i].event;
    return table[N - 1].event;
}

static_assert(lookup(control_event_table, ACK) == EV_ACK);
static_assert(lookup(control_event_table, 0xFF) == EV_NONE);
static_assert(lookup(type_event_table, 0x25) == EV_TYPE25);
static_assert(lookup(type_event_table, 0x00) == EV_NONE);

enum rx_state : uint8_t { RX_IDLE, RX_DLE, RX_DATA, RX_DATA_DLE, RX_BCC, RX_DONE };

// Message bytes of a frame that tell what it is: sequence number, type, and
// the first payload byte (expect_frame).
constexpr uint16_t FRAME_HEAD = 3;
// DLE ETX and the block check, after the last message byte.
constexpr uint32_t FRAME_TAIL = 3;

struct deadline {
    bool active = false;
    uint32_t armed_at = 0;

    void arm(uint32_t now) {
        active = true;
        armed_at = now;
    }
    // Elapsed time in unsigned arithmetic: the 32-bit wrap does not matter.
    uint32_t elapsed(uint32_t now) const { return now - armed_at; }
    bool passed(uint32_t now, uint32_t t) const { return active && elapsed(now) >= t; }
};

struct receiver {
    receiver(line &l, link_fields &f) : ln(l), lk(f) {}
    line &ln;
    link_fields &lk;
    rx_state state = RX_IDLE;
    deadline idle;
    deadline frame;
    uint32_t wait_ms = 0;  // T of every deadline of this call
    uint8_t bcc = 0;
    uint8_t rx_bcc = 0;
    uint8_t pending_error = EV_NONE;
    uint8_t event = EV_NONE;  // what the peer said

    void record_error() {
        if (pending_error == EV_STOP || pending_error == EV_TXFULL) return;
        if (stop_requested(ln)) {
            pending_error = EV_STOP;
            return;
        }
        uint32_t bits = 0;
        port_line_errors(ln, &bits);  // a closed port leaves the mask empty
        if (bits == 0) {
            pending_error = EV_NONE;
        } else if (bits & LINE_TXFULL) {
            pending_error = EV_TXFULL;
        } else if (bits & (LINE_PARITY | LINE_OVERRUN | LINE_FRAMING)) {
            if (state != RX_IDLE) pending_error = EV_LINEERR;
        }
    }

    // A discarded frame: wait for the next one under a fresh idle deadline,
    // or give up when an error is pending. A broken frame is no progress:
    // it counts as a repeat, so a far end that sends one before every
    // deadline cannot hold the call for ever. Past the bound of repeats the
    // exchange ends as when its retries are used up on a line error (the
    // poll: no answer; every other exchange: ERR_PROTO).
    void discard_frame(uint32_t now) {
        if (pending_error != EV_NONE) {
            state = RX_DONE;
            return;
        }
        if (!take_repeat(ln)) {
            lk.retry_count = ln.port.record.retry_limit;
            pending_error = EV_LINEERR;
            state = RX_DONE;
            return;
        }
        frame.active = false;
        idle.arm(now);
        state = RX_IDLE;
    }

    void store(uint8_t b, uint32_t now) {
        lk.rx_frame.data[lk.rx_frame.length++] = b;
        bcc ^= b;
        frame.arm(now);
    }

    void handle(uint8_t b, uint32_t now) {
        switch (state) {
        case RX_IDLE:
            if (b == DLE) state = RX_DLE;  // anything else: ignored, no re-arm
            break;
        case RX_DLE: {
            const uint8_t ev = lookup(control_event_table, b);
            if (ev != EV_NONE) {
                event = ev;
            } else if (b == STX) {
                idle.active = false;
                frame.arm(now);
                bcc = DLE ^ STX;
                lk.rx_frame.length = 0;
                state = RX_DATA;
            } else {
                state = pending_error == EV_NONE ? RX_IDLE : RX_DONE;
            }
            break;
        }
        case RX_DATA:
            if (b == DLE) {
                bcc ^= DLE;
                frame.arm(now);
                state = RX_DATA_DLE;
            } else if (lk.rx_frame.length < FRAME_MAX) {
                store(b, now);
            } else {
                discard_frame(now);
            }
            break;
        case RX_DATA_DLE:
            if (b == ETX) {
                bcc ^= ETX;
                frame.arm(now);
                state = RX_BCC;
            } else if (b == DLE && lk.rx_frame.length < FRAME_MAX) {
                store(DLE, now);
                state = RX_DATA;
            } else {
                // DLE STX inside a frame does not restart it either.
                discard_frame(now);
            }
            break;
        case RX_BCC:
            rx_bcc = b;
            state = RX_DONE;
            break;
        case RX_DONE:
            break;
        }
    }

    void decide() {
        if (pending_error != EV_NONE) {
            event = pending_error;
            return;
        }
        if (bcc != rx_bcc) {
            event = EV_BADBCC;
            return;
        }
        // A frame too short for its sequence number or type has them as 0,
        // never what an earlier frame left there (the handlers read them too).
        for (uint16_t i = lk.rx_frame.length; i < 2; ++i) lk.rx_frame.data[i] = 0;
        const uint8_t rx_seq = lk.rx_frame.data[0];
        const uint8_t type = lk.rx_frame.data[1];
        if (check_sequence(ln, rx_seq) == EV_BADSEQ) {
            event = EV_BADSEQ;
            return;
        }
        const uint8_t ev = lookup(type_event_table, type);
        if (ev != EV_NONE) {
            lk.seq_no = rx_seq;
            event = ev;
        } else {
            event = EV_OTHERTYPE;
        }
    }

    // How the next wait for input may end. Between frames, and at a frame's
    // last byte, it ends at the next byte: a control sequence is two bytes.
    // Inside a frame the bytes stream in; for a frame that begins as the one
    // expected, at least the rest of its message and its end are still to
    // come (more where a 0x10 is doubled on the line).
    input_hint wait_hint() const {
        if (state != RX_DATA && state != RX_DATA_DLE) return {};
        input_hint hint;
        hint.streaming = true;
        const rx_message &f = lk.rx_frame;
        if (lk.expect_length >= f.length && f.length >= FRAME_HEAD && f.data[1] == lk.expect_type &&
            f.data[2] == lk.expect_first)
            hint.expected = lk.expect_length - f.length + FRAME_TAIL;
        return hint;
    }

    // Time left before the active deadline passes (> 0 here).
    uint32_t time_left(uint32_t now) const {
        const deadline &d = idle.active ? idle : frame;
        if (!d.active) return 0;
        const uint32_t e = d.elapsed(now);
        return e >= wait_ms ? 0 : wait_ms - e;
    }
};

}  // namespace

void expect_frame(line &ln, uint8_t type, uint8_t first, uint16_t length) {
    link_fields &lk = link_core::of(ln);
    lk.expect_type = type;
    lk.expect_first = first;
    lk.expect_length = length;
}

uint8_t check_sequence(line &ln, uint8_t rx_seq) {
    const uint8_t seq_no = ln.link.seq_no();
    bool ok;
    if (ln.link.link_state() == ST_POLL)
        ok = rx_seq == 0;
    else if (seq_no == 0)
        ok = rx_seq >= 32;
    else if (seq_no == 255)
        ok = rx_seq == 32;
    else
        ok = rx_seq == static_cast<uint8_t>(seq_no + 1);
    return ok ? EV_NONE : EV_BADSEQ;
}

uint8_t receive_event(line &ln) {
    link_fields &lk = link_core::of(ln);
    receiver rx(ln, lk);
    // The record keeps its timeouts while the port is closed.
    const port_record &port = ln.port.record;
    rx.wait_ms = lk.link_state == ST_POLL ? port.poll_timeout_ms : port.reply_timeout_ms;
    rx.idle.arm(tick_ms(ln));

    pump_line_messages(ln);  // once per call

    // One turn per batch of input: the clock is read once for the bytes
    // that came in one read, which all arrived before it.
    for (;;) {
        const uint32_t now = tick_ms(ln);
        if (rx.idle.passed(now, rx.wait_ms) || rx.frame.passed(now, rx.wait_ms)) break;
        if (port_line_gone(ln)) break;  // no wait on a line that is gone: the run ends it

        if (stop_requested(ln)) {
            // No byte is read while a stop is pending; the call ends when the
            // active deadline passes.
            rx.record_error();
            sleep_ms(ln, rx.time_left(now));
            continue;
        }
        if (port_in_count(ln) <= 0) {
            // Block until input, the deadline or a stop, whichever first.
            port_wait_input(ln, rx.time_left(now), rx.wait_hint());
            continue;
        }
        const uint8_t *bytes = nullptr;
        result failure = RESULT_OK;
        const uint32_t n = port_peek_input(ln, &bytes, &failure);
        if (n == 0) {
            rx.record_error();
            continue;
        }
        // Byte by byte as they come; what follows the event, or a stop,
        // stays in the input queue.
        uint32_t used = 0;
        while (used < n && rx.event == EV_NONE && !stop_requested(ln)) {
            rx.handle(bytes[used++], now);
            lk.prev_seq_no = lk.seq_no;
            if (rx.state == RX_DONE) {
                rx.decide();
                lk.expect_length = 0;  // the expected frame, or another, came
            }
        }
        port_take_input(ln, used);
        if (rx.event != EV_NONE) break;
    }

    // The library answers next: the lead is followed by the answer's write,
    // or, when the answer is a send's next block, by the pause before it.
    const bool block_follows = rx.event == EV_ACK && block_answers_ack(ln);
    begin_transmission(ln, block_follows ? pause_then::pause : pause_then::request);
    if (rx.event != EV_NONE) return rx.event;
    if (rx.pending_error != EV_NONE) return rx.pending_error;
    return EV_TIMEOUT;
}

}  // namespace tvk
