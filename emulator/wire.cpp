/*
 * Builds the bytes of frames and control sequences, and splits a received byte stream back into
 * units. The decoder is a state machine fed in chunks of any size: bytes outside a frame collect
 * in bare_, those inside one in raw_ (as received) and message_ (with DLE doubling undone).
 * Finished units are appended to the caller's list in line order. Bytes that form no unit come out
 * as noise, and a frame with a wrong block check is still delivered, marked by bcc_ok.
 */
#include "emulator/wire.h"

#include <cstdio>

namespace tvk::emu {

// Wraps past the control range: 254 gives 255, and 255 gives 32. A station's last_seq_ starts at
// 255, so the number after it is 32.
uint8_t next_seq(uint8_t seq) {
    uint8_t n = static_cast<uint8_t>(seq + 1);
    return n == 0 ? 32 : n;
}

// The two framing DLEs cancel out, leaving STX ^ ETX = 0x01 for an empty message; the message 20
// 21 gives 0x00.
uint8_t block_check(const bytes &message) {
    // Every byte as it goes on the line: a doubled DLE adds 0x10 twice, i.e. nothing.
    uint8_t bcc = DLE ^ STX;
    for (uint8_t b : message)
        if (b != DLE) bcc ^= b;
    return bcc ^ DLE ^ ETX;
}

bytes frame_bytes(const bytes &message) {
    bytes out;
    out.reserve(message.size() + 8);
    out.push_back(DLE);
    out.push_back(STX);
    for (uint8_t b : message) {
        out.push_back(b);
        if (b == DLE) out.push_back(DLE);
    }
    out.push_back(DLE);
    out.push_back(ETX);
    // The check byte is not doubled even when it equals DLE; the decoder takes the byte after DLE
    // ETX as it is.
    out.push_back(block_check(message));
    return out;
}

bytes control_bytes(uint8_t ctl) { return bytes{DLE, ctl}; }

// Longer ids are cut to ID_LEN, shorter ones padded with zeros.
bytes id_bytes(const std::string &id) {
    bytes out(ID_LEN, 0);
    for (size_t i = 0; i < ID_LEN && i < id.size(); ++i) out[i] = static_cast<uint8_t>(id[i]);
    return out;
}

std::string id_text(const uint8_t *id) {
    std::string s;
    for (size_t i = 0; i < ID_LEN; ++i) {
        uint8_t c = id[i];
        // Zeros are skipped wherever they stand, not just at the end, so the text can't always be
        // turned back into the same id.
        if (c == 0) continue;
        if (c >= 0x20 && c < 0x7F) {
            s.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

const char *control_name(uint8_t ctl) {
    switch (ctl) {
    case ACK: return "ACK";
    case NAK: return "NAK";
    case ENQ: return "ENQ";
    case EOT: return "EOT";
    default: return "?";
    }
}

// Gives an id of zeros for other units and short messages, so callers can index ID_LEN bytes
// regardless.
bytes unit::poll_id() const {
    if (kind != unit_kind::poll || message.size() < 1 + ID_LEN) return bytes(ID_LEN, 0);
    return bytes(message.begin() + 1, message.begin() + 1 + ID_LEN);
}

std::string unit::describe() const {
    char buf[96];
    switch (kind) {
    case unit_kind::poll: {
        bytes id = poll_id();
        return "poll " + id_text(id.data());
    }
    case unit_kind::frame:
        std::snprintf(buf, sizeof buf, "frame seq %u type 0x%02X len %zu%s", seq(), type(),
                      message.size(), bcc_ok ? "" : " BAD BCC");
        return buf;
    case unit_kind::control: return std::string("DLE ") + control_name(control);
    case unit_kind::noise:
        std::snprintf(buf, sizeof buf, "noise %zu bytes", message.size());
        return buf;
    }
    return "?";
}

namespace {
constexpr size_t BARE_KEEP = 256;  // bare bytes held before older ones go out as noise
}

void unit_decoder::noise_out(uint32_t at_ms, bytes &&b, std::vector<unit> &out) {
    if (b.empty()) return;
    unit u;
    u.kind = unit_kind::noise;
    u.at_ms = at_ms;
    // Copy first, then move: swapped, raw would be left without the bytes.
    u.raw = b;
    u.message = std::move(b);
    out.push_back(std::move(u));
}

void unit_decoder::flush_bare(uint32_t at_ms, std::vector<unit> &out) {
    noise_out(at_ms, std::move(bare_), out);
    bare_.clear();
}

// The whole frame so far, opening DLE STX included, becomes one noise unit. The state ends idle,
// so a caller starting a new frame must set its state afterwards.
void unit_decoder::drop_frame(uint32_t at_ms, std::vector<unit> &out) {
    noise_out(at_ms, std::move(raw_), out);
    raw_.clear();
    message_.clear();
    state_ = st::idle;
}

void unit_decoder::flush(uint32_t at_ms, std::vector<unit> &out) {
    // A DLE awaiting its second byte exists only as the state; without this it would vanish from
    // the output.
    if (state_ == st::dle) bare_.push_back(DLE);
    flush_bare(at_ms, out);
    if (inside_frame()) drop_frame(at_ms, out);
    state_ = st::idle;
}

void unit_decoder::feed(uint32_t at_ms, const uint8_t *data, size_t count, std::vector<unit> &out) {
    if (count == 0) return;
    // The gap is unsigned, so it survives a clock wrap. With a limit of 50 and the last bytes at
    // 100, a chunk at 150 continues the frame and one at 151 drops it, dated 100. A limit of 0
    // turns this off.
    if (frame_gap_ms_ != 0 && inside_frame() && at_ms - last_at_ > frame_gap_ms_) drop_frame(last_at_, out);
    for (size_t i = 0; i < count; ++i) byte(at_ms, data[i], out);
    last_at_ = at_ms;
}

void unit_decoder::byte(uint32_t at_ms, uint8_t b, std::vector<unit> &out) {
    switch (state_) {
    case st::idle:
        if (b == DLE) {
            state_ = st::dle;
        } else {
            bare_.push_back(b);
            // The 257th byte sends the oldest 250 out as noise and keeps 7.
            if (bare_.size() > BARE_KEEP) {
                // Keep the last bytes a poll could still be made of.
                bytes old(bare_.begin(), bare_.end() - 7);
                bare_.erase(bare_.begin(), bare_.end() - 7);
                noise_out(at_ms, std::move(old), out);
            }
        }
        return;
    case st::dle:
        if (b == STX) {
            // Earlier bare bytes go out before the frame starts, which keeps the units in line
            // order.
            flush_bare(at_ms, out);
            message_.clear();
            raw_ = {DLE, STX};
            state_ = st::frame;
        } else if (b == ACK || b == NAK || b == EOT || b == ENQ) {
            unit u;
            u.at_ms = at_ms;
            // An ENQ makes a poll only if 'P' stands exactly ID_LEN bytes before the end of the
            // bare bytes; anything earlier is noise. Otherwise it is a plain control.
            if (b == ENQ && bare_.size() >= 1 + ID_LEN && bare_[bare_.size() - 1 - ID_LEN] == 'P') {
                bytes before(bare_.begin(), bare_.end() - 1 - ID_LEN);
                noise_out(at_ms, std::move(before), out);
                u.kind = unit_kind::poll;
                u.message.assign(bare_.end() - 1 - ID_LEN, bare_.end());
                u.raw = u.message;
                u.raw.push_back(DLE);
                u.raw.push_back(ENQ);
                bare_.clear();
            } else {
                flush_bare(at_ms, out);
                u.kind = unit_kind::control;
                u.control = b;
                u.raw = {DLE, b};
            }
            out.push_back(std::move(u));
            state_ = st::idle;
        } else {
            // Not a unit: the DLE stays with the bare bytes, the byte is read afresh.
            bare_.push_back(DLE);
            state_ = st::idle;
            // Recurses once at most, as the state is now idle. In DLE DLE ACK the first DLE turns
            // bare and the second still opens the control sequence.
            byte(at_ms, b, out);
        }
        return;
    case st::frame:
        raw_.push_back(b);
        if (b == DLE) {
            state_ = st::frame_dle;
        } else if (message_.size() < MESSAGE_MAX) {
            message_.push_back(b);
        } else {
            drop_frame(at_ms, out);
        }
        return;
    case st::frame_dle:
        if (b == DLE) {
            raw_.push_back(b);
            if (message_.size() < MESSAGE_MAX) {
                message_.push_back(DLE);
                state_ = st::frame;
            } else {
                drop_frame(at_ms, out);
            }
        } else if (b == ETX) {
            raw_.push_back(b);
            state_ = st::bcc;
        } else if (b == STX) {
            // A new frame starts inside a broken one: the broken one is dropped.
            raw_.pop_back();
            drop_frame(at_ms, out);
            raw_ = {DLE, STX};
            state_ = st::frame;
        } else {
            // Control sequences are not recognised inside a frame: DLE ENQ here ends it as noise.
            raw_.push_back(b);
            drop_frame(at_ms, out);
        }
        return;
    case st::bcc: {
        raw_.push_back(b);
        unit u;
        u.kind = unit_kind::frame;
        u.at_ms = at_ms;
        // The check must be computed before message_ is moved away on the next line.
        u.bcc_ok = block_check(message_) == b;
        u.message = std::move(message_);
        u.raw = std::move(raw_);
        message_.clear();
        raw_.clear();
        out.push_back(std::move(u));
        state_ = st::idle;
        return;
    }
    }
}

}  // namespace tvk::emu
