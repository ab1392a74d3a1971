// The link's part of a line: the transmit slots, the received frame, the
// sequence numbers and the state of the run, with the protocol's constants.
//
// Only the link writes these fields. They are private to link_part; the
// link's own files reach them through link_core (link/link_core.h, which no
// file outside link/ includes), and everything else reads them through the
// accessors below and changes a run only through the steps of link/run.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk {

struct line;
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
struct tx_slots {
    uint8_t current;
    uint16_t length[2];
    uint8_t slot[2][FRAME_MAX];
};

struct rx_message {
    uint16_t length;
    uint8_t data[FRAME_MAX];  // [0] sequence number, [1] type, payload from [2]
};

// A handler of the state table: answers one event in one state of a line.
using handler_fn = void (*)(line &ln);

// The four cells of the state table that read or advance a file transfer (a
// data block received, and the station's ACK of the send request, of a file
// header and of a data block) are the link's user's: the line hands the
// file transfer's steps to its link when it is made (see line_init).
struct transfer_steps {
    handler_fn data_block;
    handler_fn request_acked;
    handler_fn header_acked;
    handler_fn data_acked;
    // Whether an ACK in the link's present state is answered with the next
    // data block, which waits its own pause before it goes out.
    bool (*block_answers_ack)(const line &ln);
};

// Everything the link keeps between calls. One record, so that one reset
// (link_reset) brings all of it back to its load values.
struct link_fields {
    tx_slots tx_buffers{};
    rx_message rx_frame{};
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
    // The frame likely to come next (expect_frame): its type, its first
    // payload byte and its message length (0: nothing expected). Only the
    // waits use it, to sleep while its bytes stream in.
    uint8_t expect_type = 0;
    uint8_t expect_first = 0;
    uint16_t expect_length = 0;
};

class link_part {
public:
    constexpr link_part() = default;
    // A link given the file transfer's steps from the start: the default
    // line, constant-initialized, has them before any load entry runs.
    constexpr explicit link_part(const transfer_steps *steps) : steps_(steps) {}

    const tx_slots &tx_buffers() const { return f_.tx_buffers; }
    const rx_message &rx_frame() const { return f_.rx_frame; }
    uint8_t seq_no() const { return f_.seq_no; }
    uint8_t prev_seq_no() const { return f_.prev_seq_no; }
    uint8_t last_ctl_char() const { return f_.last_ctl_char; }
    uint8_t link_state() const { return f_.link_state; }
    uint8_t run_status() const { return f_.run_status; }
    uint8_t retry_count() const { return f_.retry_count; }
    uint8_t repeat_pending() const { return f_.repeat_pending; }
    uint32_t exchanges_opened() const { return f_.exchanges_opened; }

private:
    friend struct link_core;
    link_fields f_{};
    const transfer_steps *steps_ = nullptr;
};

}  // namespace tvk
