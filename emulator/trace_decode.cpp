/*
 * Turns one decoded unit into a single line of trace text. decode_unit picks the wording by unit
 * kind and hands frames to frame_text, which reads fields at fixed offsets according to the type
 * byte. Short messages are tolerated: missing number bytes read as zero and an incomplete id shows
 * as "?".
 */
#include "emulator/trace_decode.h"

#include <cstdio>

#include "emulator/line_emulator.h"

namespace tvk::emu {

namespace {

// Reads big-endian. Bytes past the end count as zero but still shift, so a 2-byte field with only
// 01 left reads as 0x0100.
uint32_t be_at(const bytes &m, size_t at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | (at + static_cast<size_t>(i) < m.size() ? m[at + static_cast<size_t>(i)] : 0);
    return v;
}

std::string id_at(const bytes &m, size_t at) {
    if (m.size() < at + ID_LEN) return "?";
    return id_text(&m[at]);
}

// The count of a poll reply is cast to int16_t, so FF FF prints as -1; the host's own count stays
// unsigned.
std::string frame_text(const bytes &m, uint8_t type, bool from_host) {
    char buf[256];
    switch (type) {
    case 0x21:
        if (from_host)
            snprintf(buf, sizeof buf, "send request to %s: %u files, %u bytes", id_at(m, 2).c_str(), be_at(m, 10, 2),
                     be_at(m, 12, 4));
        else
            snprintf(buf, sizeof buf, "full poll reply: status %u, kind %u, %d files, %u bytes", be_at(m, 8, 1),
                     be_at(m, 9, 1), static_cast<int16_t>(be_at(m, 10, 2)), be_at(m, 12, 4));
        return buf;
    case 0x22:
        // The low four bits are the kind and 0x20 is shown apart: 0x23 prints as kind 3, flag
        // 0x20.
        snprintf(buf, sizeof buf, "short poll reply: status %u, kind %u%s", be_at(m, 2, 1), be_at(m, 3, 1) & 0x0F,
                 (be_at(m, 3, 1) & 0x20) ? ", flag 0x20" : "");
        return buf;
    case 0x23: return "receive request to " + id_at(m, 2);
    case 0x24: {
        std::string field;
        // The name field is bytes 2 to 12 and the size bytes 13 to 16, hence the 17-byte test
        // below.
        for (size_t i = 2; i < 13 && i < m.size(); ++i) field += static_cast<char>(m[i]);
        std::string name = name_from_field(field);
        if (m.size() >= 17)
            snprintf(buf, sizeof buf, "file header %s, %u bytes", name.c_str(), be_at(m, 13, 4));
        else
            snprintf(buf, sizeof buf, "file header %s", name.c_str());
        return buf;
    }
    case 0x25: {
        uint8_t mk = m.size() > 2 ? m[2] : 0;
        const char *mark = mk == MARK_LAST ? "last" : mk == MARK_ABORT ? "ABORT" : "next";
        snprintf(buf, sizeof buf, "data block, marker %s, %zu data bytes", mark, m.size() >= 3 ? m.size() - 3 : 0);
        return buf;
    }
    case 0xF2: {
        std::string id = id_at(m, 2);
        return id == "******" ? "disconnect ALL (******)" : "disconnect " + id;
    }
    default:
        snprintf(buf, sizeof buf, "type 0x%02X, %zu bytes", type, m.size());
        return buf;
    }
}

}  // namespace

std::string decode_unit(const unit &u, bool from_host) {
    const bytes &m = u.message;
    switch (u.kind) {
    case unit_kind::poll: return "POLL " + id_at(m, 1) + " + DLE ENQ";
    case unit_kind::control: return std::string("DLE ") + control_name(u.control);
    case unit_kind::noise: {
        std::string s = "noise " + std::to_string(m.size()) + " bytes:";
        char buf[8];
        for (size_t i = 0; i < m.size() && i < 12; ++i) {
            snprintf(buf, sizeof buf, " %02X", m[i]);
            s += buf;
        }
        return s + (m.size() > 12 ? " ..." : "");
    }
    case unit_kind::frame: break;
    }
    char head[32];
    snprintf(head, sizeof head, "FRAME seq %3u  ", u.seq());
    // A frame with a bad check is decoded too, so its fields may be garbage.
    return head + frame_text(m, u.type(), from_host) + (u.bcc_ok ? "  [BCC ok]" : "  [BCC BAD]");
}

}  // namespace tvk::emu
