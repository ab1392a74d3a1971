// Frame transmission: the DLE STX ... DLE ETX BCC envelope, control
// sequences, the bare poll, the two transmit slots and the RTS turnaround.
// Each goes out whole in one write from the link's wire buffer; the port
// cuts it into requests that fit the write bound at the line's speed.
#include <cstring>

#include "link/link.h"
#include "port/port.h"

namespace tvk {

namespace {

constexpr uint8_t BCC_START = DLE ^ STX;  // 0x12
constexpr uint8_t BCC_END = DLE ^ ETX;    // 0x13

void flip_current() { tx_buffers.current ^= 1; }

// The first n bytes of the wire buffer in one write. As for single bytes, a
// write that fails on an open port is not reported here: what follows (the
// drain, the answer's deadline) sees the line as it is.
int32_t write_wire(size_t n) {
    port_record *port = port_get();
    if (!port) return IO_NOT_OPEN;
    uint32_t written = 0;
    port_write(port, the_link.wire, static_cast<uint32_t>(n), &written);
    return 0;
}

// Message length of a slot, never beyond the slot itself.
uint16_t slot_length(uint8_t slot) {
    uint16_t n = tx_buffers.length[slot];
    return n > FRAME_MAX ? static_cast<uint16_t>(FRAME_MAX) : n;
}

}  // namespace

uint8_t next_seq() {
    seq_no = static_cast<uint8_t>(seq_no + 1);
    if (seq_no == 0) seq_no = 32;  // 255 is followed by 32
    return seq_no;
}

int32_t send_frame() {
    const uint8_t cur = tx_buffers.current & 1;
    const uint8_t *msg = tx_buffers.slot[cur];
    const uint16_t n = slot_length(cur);

    uint8_t *w = the_link.wire;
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

    const int32_t r = write_wire(k);
    if (r != 0) return r;
    flip_current();
    end_transmission(20);
    return 0;
}

int32_t resend_frame() {
    flip_current();
    return send_frame();
}

int32_t put_control(uint8_t ctl_char) {
    the_link.wire[0] = DLE;
    the_link.wire[1] = ctl_char;
    return write_wire(2);
}

int32_t send_control(uint8_t ctl_char) {
    last_ctl_char = ctl_char;
    if (put_control(ctl_char) != 0) return -1;
    end_transmission(20);
    return 0;
}

int32_t resend_control() { return send_control(last_ctl_char); }

int32_t send_poll() {
    const uint8_t cur = tx_buffers.current & 1;
    const uint16_t n = slot_length(cur);
    uint8_t *w = the_link.wire;
    std::memcpy(w, tx_buffers.slot[cur], n);
    w[n] = DLE;
    w[n + 1] = ENQ;
    const int32_t r = write_wire(n + 2u);
    if (r != 0) return r;
    flip_current();
    end_transmission(10);
    return 0;
}

void begin_transmission() {
    port_set_rts(1);
    sleep_ms(30);
}

void end_transmission(uint32_t ms) {
    drain_output();
    sleep_ms(ms);
    port_set_rts(0);
}

}  // namespace tvk
