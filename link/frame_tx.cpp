// Frame transmission: the DLE STX ... DLE ETX BCC envelope, control
// sequences, the bare poll, the two transmit slots and the RTS turnaround.
#include "link/link.h"
#include "port/port.h"

namespace tvk {

namespace {

constexpr uint8_t BCC_START = DLE ^ STX;  // 0x12
constexpr uint8_t BCC_END = DLE ^ ETX;    // 0x13

void flip_current() { tx_buffers.current ^= 1; }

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

    int32_t r;
    if ((r = port_put_byte(DLE)) != 0) return r;
    if ((r = port_put_byte(STX)) != 0) return r;
    uint8_t bcc = BCC_START;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t b = msg[i];
        if ((r = port_put_byte(b)) != 0) return r;
        bcc ^= b;
        if (b == DLE) {
            // The doubled DLE adds 0x10 twice to the BCC, that is nothing.
            if ((r = port_put_byte(DLE)) != 0) return r;
            bcc ^= DLE;
        }
    }
    if ((r = port_put_byte(DLE)) != 0) return r;
    if ((r = port_put_byte(ETX)) != 0) return r;
    bcc ^= BCC_END;
    if ((r = port_put_byte(bcc)) != 0) return r;  // sent once, even when 0x10

    flip_current();
    end_transmission(20);
    return 0;
}

int32_t resend_frame() {
    flip_current();
    return send_frame();
}

int32_t send_control(uint8_t ctl_char) {
    last_ctl_char = ctl_char;
    if (port_put_byte(DLE) != 0) return -1;
    if (port_put_byte(ctl_char) != 0) return -1;
    end_transmission(20);
    return 0;
}

int32_t resend_control() { return send_control(last_ctl_char); }

int32_t send_poll() {
    const uint8_t cur = tx_buffers.current & 1;
    const uint8_t *msg = tx_buffers.slot[cur];
    const uint16_t n = slot_length(cur);

    int32_t r;
    for (uint16_t i = 0; i < n; ++i)
        if ((r = port_put_byte(msg[i])) != 0) return r;
    if ((r = port_put_byte(DLE)) != 0) return r;
    if ((r = port_put_byte(ENQ)) != 0) return r;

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
