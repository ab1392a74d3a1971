// The line as the stations see it: control characters, the frame envelope
// with its block check, the shared sequence numbering, and a decoder that
// cuts a byte stream into units (polls, frames, control sequences, noise).
//
// The decoder serves both directions: the stations' input (the host's bytes)
// and the trace of what the stations themselves put on the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tvk::emu {

using bytes = std::vector<uint8_t>;

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t NAK = 0x15;

constexpr uint8_t MARK_NEXT = 0x00;
constexpr uint8_t MARK_LAST = 0xFF;
constexpr uint8_t MARK_ABORT = 0xFE;

constexpr size_t ID_LEN = 6;
constexpr size_t MESSAGE_MAX = 4200;  // longest message either side accepts

// The number that follows `seq` in the shared sequence: +1, and 32 after 255.
uint8_t next_seq(uint8_t seq);

// XOR of every byte on the line from DLE STX through DLE ETX (a doubled DLE adds nothing).
uint8_t block_check(const bytes &message);

// DLE STX, the message with every DLE doubled, DLE ETX, BCC.
bytes frame_bytes(const bytes &message);
bytes control_bytes(uint8_t ctl);

// Six ID bytes: the text, NUL-filled (or cut) to six.
bytes id_bytes(const std::string &id);
// Printable form of six ID bytes (NULs dropped, other bytes as \xNN).
std::string id_text(const uint8_t *id);

const char *control_name(uint8_t ctl);

enum class unit_kind : uint8_t {
    poll,     // 'P' + six ID bytes, then DLE ENQ
    frame,    // DLE STX ... DLE ETX BCC; `bcc_ok` tells whether the check held
    control,  // DLE ACK, DLE NAK, DLE ENQ, DLE EOT
    noise,    // bytes that form no unit (dropped DLE sequences, broken frames)
};

struct unit {
    unit_kind kind = unit_kind::noise;
    uint32_t at_ms = 0;  // time of the unit's last byte
    bytes message;       // frame: message bytes (seq, type, payload); poll: the 7 bytes; noise: the bytes
    bool bcc_ok = false;
    uint8_t control = 0;  // control: the character after DLE
    bytes raw;            // the bytes on the line that made the unit

    uint8_t seq() const { return message.size() > 0 ? message[0] : 0; }
    uint8_t type() const { return message.size() > 1 ? message[1] : 0; }
    // The ID of a poll (bytes 1..6).
    bytes poll_id() const;
    std::string describe() const;
};

// Cuts a byte stream into units. Bytes outside any unit are kept until the
// next unit starts and then reported as noise (a poll's bare bytes are the
// last seven bytes before DLE ENQ when they start with 'P'). A frame that
// stays unfinished for `frame_gap_ms` between two bytes is dropped as noise.
class unit_decoder {
public:
    explicit unit_decoder(uint32_t frame_gap_ms = 1000) : frame_gap_ms_(frame_gap_ms) {}

    // Feeds bytes that arrived at `at_ms`; completed units are appended to `out`.
    void feed(uint32_t at_ms, const uint8_t *data, size_t count, std::vector<unit> &out);
    void feed(uint32_t at_ms, const bytes &data, std::vector<unit> &out) {
        feed(at_ms, data.data(), data.size(), out);
    }
    // Reports what is held outside a unit as noise and starts afresh.
    void flush(uint32_t at_ms, std::vector<unit> &out);
    bool inside_frame() const { return state_ == st::frame || state_ == st::frame_dle || state_ == st::bcc; }

private:
    enum class st { idle, dle, frame, frame_dle, bcc };
    void byte(uint32_t at_ms, uint8_t b, std::vector<unit> &out);
    void noise_out(uint32_t at_ms, bytes &&b, std::vector<unit> &out);
    void flush_bare(uint32_t at_ms, std::vector<unit> &out);
    void drop_frame(uint32_t at_ms, std::vector<unit> &out);

    uint32_t frame_gap_ms_;
    st state_ = st::idle;
    bytes bare_;     // bytes outside units since the last unit
    bytes message_;  // frame being received, DLE doubling removed
    bytes raw_;      // its bytes as on the line
    uint32_t last_at_ = 0;
};

}  // namespace tvk::emu
