// Frame transmission: the DLE STX ... DLE ETX BCC envelope, control
// sequences, the bare poll, the two transmit slots and the RTS turnaround.
// Each goes out whole in one write from the link's wire buffer; the port
// cuts it into requests that fit the write bound at the line's speed.
#include <cstring>

#include "control/control.h"
#include "link/link.h"
#include "link/link_core.h"
#include "port/port.h"

namespace tvk {

namespace {

constexpr uint8_t BCC_START = DLE ^ STX;  // 0x12
constexpr uint8_t BCC_END = DLE ^ ETX;    // 0x13

void flip_current(link_fields &lk) { lk.tx_buffers.current ^= 1; }

// The first n bytes of the wire buffer in one write. As for single bytes, a
// write that fails on an open port is not reported here: what follows (the
// drain, the answer's deadline) sees the line as it is.
result write_wire(line &ln, size_t n) {
    if (!port_get(ln)) return IO_NOT_OPEN;
    uint32_t written = 0;
    port_write(ln, link_core::of(ln).wire, static_cast<uint32_t>(n), &written);
    return RESULT_OK;
}

// Message length of a slot, never beyond the slot itself.
uint16_t slot_length(const link_fields &lk, uint8_t slot) {
    uint16_t n = lk.tx_buffers.length[slot];
    return n > FRAME_MAX ? static_cast<uint16_t>(FRAME_MAX) : n;
}

}  // namespace

uint8_t *current_slot(line &ln) {
    link_fields &lk = link_core::of(ln);
    return lk.tx_buffers.slot[lk.tx_buffers.current & 1];
}

void set_current_length(line &ln, uint16_t n) {
    link_fields &lk = link_core::of(ln);
    lk.tx_buffers.length[lk.tx_buffers.current & 1] = n;
}

uint8_t last_sent_marker(const line &ln) {
    const tx_slots &tx = ln.link.tx_buffers();
    return tx.slot[(tx.current & 1) ^ 1][2];
}

uint8_t next_seq(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.seq_no = static_cast<uint8_t>(lk.seq_no + 1);
    if (lk.seq_no == 0) lk.seq_no = 32;  // 255 is followed by 32
    return lk.seq_no;
}

void restart_sequence(line &ln) { link_core::of(ln).seq_no = 255; }

result send_frame(line &ln) {
    link_fields &lk = link_core::of(ln);
    const uint8_t cur = lk.tx_buffers.current & 1;
    const uint8_t *msg = lk.tx_buffers.slot[cur];
    const uint16_t n = slot_length(lk, cur);

    uint8_t *w = lk.wire;
    size_t k = 0;
    w[k++] = DLE;
    w[k++] = STX;
    uint8_t bcc = BCC_START;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t b = msg[i];
        w[k++] = b;
        bcc ^= b;
        if (b == DLE) {
            // The doubled DLE adds 0x10 twice to the BCC, that is nothing.
            w[k++] = DLE;
            bcc ^= DLE;
        }
    }
    w[k++] = DLE;
    w[k++] = ETX;
    bcc ^= BCC_END;
    w[k++] = bcc;  // sent once, even when 0x10

    TVK_TRY(write_wire(ln, k));
    flip_current(lk);
    end_transmission(ln, 20);
    return RESULT_OK;
}

result resend_frame(line &ln) {
    flip_current(link_core::of(ln));
    return send_frame(ln);
}

result put_control(line &ln, uint8_t ctl_char) {
    link_fields &lk = link_core::of(ln);
    lk.wire[0] = DLE;
    lk.wire[1] = ctl_char;
    return write_wire(ln, 2);
}

result send_control(line &ln, uint8_t ctl_char) {
    link_core::of(ln).last_ctl_char = ctl_char;
    TVK_TRY(put_control(ln, ctl_char));
    end_transmission(ln, 20);
    return RESULT_OK;
}

result resend_control(line &ln) { return send_control(ln, ln.link.last_ctl_char()); }

result send_poll(line &ln) {
    link_fields &lk = link_core::of(ln);
    const uint8_t cur = lk.tx_buffers.current & 1;
    const uint16_t n = slot_length(lk, cur);
    uint8_t *w = lk.wire;
    std::memcpy(w, lk.tx_buffers.slot[cur], n);
    w[n] = DLE;
    w[n + 1] = ENQ;
    TVK_TRY(write_wire(ln, n + 2u));
    flip_current(lk);
    end_transmission(ln, 10);
    return RESULT_OK;
}

void drain_unless_stopped(line &ln) {
    // A stopped call waits for no far end that reads slowly or not at all:
    // what is queued leaves on its own, and the call ends within its bound.
    // A stop made while the queue drains ends the wait at once.
    drain_output(ln, stop_requested);
}

void begin_transmission(line &ln, pause_then next) {
    port_set_rts(ln, 1);
    sleep_ms(ln, 30, next);
}

void end_transmission(line &ln, uint32_t ms) {
    drain_unless_stopped(ln);
    sleep_ms(ln, ms);
    port_set_rts(ln, 0);
}

}  // namespace tvk
