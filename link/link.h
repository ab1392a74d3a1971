// The link protocol: frame envelope and sequence numbers (frame_tx), the
// receiver that turns line bytes into protocol events (frame_rx), and the
// table-driven state machine that answers them (state_machine, handlers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk {

// Control characters.
constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t NAK = 0x15;

constexpr size_t FRAME_MAX = 4200;
// A frame on the wire: DLE STX, every message byte possibly doubled, DLE ETX
// and the block check.
constexpr size_t WIRE_MAX = 2 + 2 * FRAME_MAX + 3;

// Receive events: what receive_event returns, the column of the state table.
enum : uint8_t {
    EV_TYPE21 = 0,
    EV_TYPE22 = 1,
    EV_SPARE2 = 2,
    EV_SPARE3 = 3,
    EV_TYPE24 = 4,
    EV_TYPE25 = 5,
    EV_SPARE6 = 6,
    EV_SPARE7 = 7,
    EV_BADSEQ = 8,
    EV_BADBCC = 9,
    EV_ENQ = 10,
    EV_ACK = 11,
    EV_NAK = 12,
    EV_EOT = 13,
    EV_TIMEOUT = 14,
    EV_LINEERR = 15,
    EV_OTHERTYPE = 16,
    EV_STOP = 17,
    EV_TXFULL = 18,
    EV_COUNT = 19,
    EV_NONE = 0xFF,
};

// Link states: the row of the state table.
enum : uint8_t {
    ST_POLL = 0,
    ST_RCV_REQ = 1,
    ST_RCV_DATA = 2,
    ST_SND_REQ = 3,
    ST_SND_HEAD = 4,
    ST_SND_DATA = 5,
    ST_SPARE6 = 6,
    ST_SPARE7 = 7,
    ST_SPARE8 = 8,
    ST_RCV_END = 9,
    ST_DISC = 10,
    ST_RCV_NEXT = 11,
    ST_COUNT = 12,
    ST_IDLE = 255,
};

enum : uint8_t {
    RUN_OK = 0,
    RUN_BUSY = 1,
    RUN_NOREPLY = 252,
    RUN_STOPPED = 253,
    RUN_ENDED = 254,
    RUN_FAILED = 255,
};

// Two slots: the current one is where the next message is built; the other
// keeps the last message sent, for re-sending.
struct tx_buffers_t {
    uint8_t current;
    uint16_t length[2];
    uint8_t slot[2][FRAME_MAX];
};

struct rx_frame_t {
    uint16_t length;
    uint8_t data[FRAME_MAX];  // [0] sequence number, [1] type, payload from [2]
};

// Everything the link keeps between calls. One record, so that one reset
// (link_reset) brings all of it back to its load values.
struct link_record {
    tx_buffers_t tx_buffers{};
    rx_frame_t rx_frame{};
    uint8_t seq_no = 255;       // last frame built or accepted; 255 = fresh start
    uint8_t prev_seq_no = 255;  // seq_no while the last frame arrived
    uint8_t last_ctl_char = 0;  // control character last sent after DLE
    uint8_t link_state = ST_IDLE;
    uint8_t run_status = RUN_OK;
    uint8_t retry_count = 0;
    uint8_t repeat_pending = 0;  // 0, or 255 after our DLE ENQ or the station's
    // Repeats since the last progress of the exchange (see take_repeat).
    uint8_t repeats = 0;
    // Exchanges opened so far (open_exchange): a transfer that spans several
    // calls knows by it whether another exchange came in between.
    uint32_t exchanges_opened = 0;
    // What goes out in one write: a whole frame, poll or control sequence.
    uint8_t wire[WIRE_MAX]{};
};
extern link_record the_link;

// Back to the load values.
void link_reset();

// The fields under the names the protocol gives them.
inline tx_buffers_t &tx_buffers = the_link.tx_buffers;
inline rx_frame_t &rx_frame = the_link.rx_frame;
inline uint8_t &seq_no = the_link.seq_no;
inline uint8_t &prev_seq_no = the_link.prev_seq_no;
inline uint8_t &last_ctl_char = the_link.last_ctl_char;
inline uint8_t &link_state = the_link.link_state;
inline uint8_t &run_status = the_link.run_status;
inline uint8_t &retry_count = the_link.retry_count;
inline uint8_t &repeat_pending = the_link.repeat_pending;

// ---- Transmission -----------------------------------------------------------
inline uint8_t *current_slot() { return tx_buffers.slot[tx_buffers.current & 1]; }
inline void set_current_length(uint16_t n) { tx_buffers.length[tx_buffers.current & 1] = n; }
// Byte 2 of the message sent last (the other slot): a data block's marker.
inline uint8_t last_sent_marker() { return tx_buffers.slot[(tx_buffers.current & 1) ^ 1][2]; }

uint8_t next_seq();
int32_t send_frame();
int32_t resend_frame();
int32_t send_control(uint8_t ctl_char);
int32_t resend_control();
int32_t send_poll();
// DLE and one control character in one write, last_ctl_char untouched.
// 0, or the port's code when it is not open.
int32_t put_control(uint8_t ctl_char);
void begin_transmission();
void end_transmission(uint32_t ms);

// ---- Reception ----------------------------------------------------------------
uint8_t receive_event();
uint8_t check_sequence(uint8_t rx_seq);  // EV_BADSEQ or EV_NONE

// ---- Runs -------------------------------------------------------------------
void run_exchange();

// Sends an opening message of an exchange with `send` (send_frame,
// send_poll, ...) after raising RTS for 30 ms. When it cannot be sent the
// run has failed before it began: link idle, RUN_FAILED, no retries used.
bool send_opening(int32_t (*send)());

// The first message of an exchange: pending input is discarded (no byte on
// the line changes), the exchange counted, then send_opening.
bool open_exchange(int32_t (*send)());

// A run begins in `state`: RUN_BUSY, a fresh retry budget, no repeat pending,
// no repeats counted.
void start_run(uint8_t state);

}  // namespace tvk
