// Numbers inside messages and converted S-records, and the values of the
// network line's Telnet commands, travel most significant byte first. Plain
// portable code, kept in the bottom layer so that every layer can use it.
#pragma once

#include <cstdint>

namespace tvk {

inline void put_be16(uint16_t value, uint8_t *out) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

inline void put_be32(uint32_t value, uint8_t *out) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

inline uint16_t get_be16(const uint8_t *in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

inline uint32_t get_be32(const uint8_t *in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

}  // namespace tvk
