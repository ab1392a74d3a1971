// A tiny host side of the line for tests of the station emulator: builds
// the units the host sends and takes apart what comes back. Written apart
// from the emulator's own envelope code, so the two check each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host_wire {

using bytes = std::vector<uint8_t>;

inline bytes frame(const bytes &msg) {
    bytes out{0x10, 0x02};
    uint8_t bcc = 0x10 ^ 0x02;
    for (uint8_t b : msg) {
        out.push_back(b);
        bcc ^= b;
        if (b == 0x10) {
            out.push_back(0x10);  // doubled; the check takes in both copies
            bcc ^= 0x10;
        }
    }
    out.push_back(0x10);
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(bcc ^ 0x10 ^ 0x03));
    return out;
}

inline bytes ctl(uint8_t c) { return bytes{0x10, c}; }
inline const bytes ACK = ctl(0x06), NAK = ctl(0x15), ENQ = ctl(0x05), EOT = ctl(0x04);

inline bytes id6(const std::string &id) {
    bytes b(6, 0);
    for (size_t i = 0; i < id.size() && i < 6; ++i) b[i] = static_cast<uint8_t>(id[i]);
    return b;
}

inline bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes poll(const std::string &id) { return cat(cat(bytes{'P'}, id6(id)), bytes{0x10, 0x05}); }

inline void be(bytes &m, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline bytes receive_request(const std::string &id, uint8_t seq = 32) { return cat(bytes{seq, 0x23}, id6(id)); }

inline bytes send_request(const std::string &id, uint16_t files, uint32_t total, uint8_t seq = 32) {
    bytes m = cat(bytes{seq, 0x21}, id6(id));
    m.push_back(0);
    m.push_back(0);
    be(m, files, 2);
    be(m, total, 4);
    return m;
}

inline bytes disconnect(const std::string &id, uint8_t seq = 32) {
    return cat(cat(bytes{seq, 0xF2}, id6(id)), bytes{0, 0});
}

// name_field: the 11 bytes as the host puts them (e.g. "ABC     TXT").
inline bytes header(uint8_t seq, const std::string &name_field, uint32_t length) {
    bytes m{seq, 0x24};
    std::string f = name_field;
    f.resize(11, ' ');
    m.insert(m.end(), f.begin(), f.end());
    be(m, length, 4);
    return m;
}

inline bytes block(uint8_t seq, uint8_t marker, const bytes &data) { return cat(bytes{seq, 0x25, marker}, data); }

// Takes the frames and control sequences out of what the stations sent.
struct item {
    bool is_frame = false;
    bool bcc_ok = false;
    uint8_t control = 0;
    bytes message;
};

inline std::vector<item> split(const bytes &line) {
    std::vector<item> out;
    size_t i = 0;
    while (i + 1 < line.size()) {
        if (line[i] != 0x10) {
            ++i;
            continue;
        }
        uint8_t c = line[i + 1];
        if (c != 0x02) {
            out.push_back(item{false, false, c, {}});
            i += 2;
            continue;
        }
        item it;
        it.is_frame = true;
        uint8_t bcc = 0x12;
        size_t j = i + 2;
        bool closed = false;
        while (j < line.size()) {
            uint8_t b = line[j];
            if (b == 0x10 && j + 1 < line.size() && line[j + 1] == 0x10) {
                it.message.push_back(0x10);
                j += 2;
            } else if (b == 0x10 && j + 1 < line.size() && line[j + 1] == 0x03) {
                closed = true;
                j += 2;
                break;
            } else {
                it.message.push_back(b);
                bcc ^= b;
                ++j;
            }
        }
        if (closed && j < line.size()) {
            it.bcc_ok = (bcc ^ 0x13) == line[j];
            ++j;
        }
        out.push_back(std::move(it));
        i = j;
    }
    return out;
}

}  // namespace host_wire
