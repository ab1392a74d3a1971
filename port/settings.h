// The caller's line settings: range check, the line parameters and timeouts
// derived from them. Plain functions, so each platform applies the same
// derivation.
#pragma once

#include <cstdint>

#include "port/port.h"
#include "tarvik32.h"

namespace tvk {

constexpr uint32_t baud_table[5] = {1200, 2400, 4800, 9600, 19200};
constexpr uint32_t data_bits_table[2] = {8, 7};
// Indexed by stop_bits - 1: one stop bit is line code 0, two stop bits code 2.
constexpr uint32_t stop_bits_table[2] = {0, 2};

// Index (0..6, record order) of the first field out of range, or -1 when
// fields 1 to 7 are all valid. Ranges are inclusive and signed.
int settings_first_bad_field(const tvk_comprm &s);
inline bool settings_valid(const tvk_comprm &s) { return settings_first_bad_field(s) < 0; }

// Only for a record that passed settings_valid.
line_params derive_line(const tvk_comprm &s);
void fill_port_record(port_record &port, const tvk_comprm &s);
// reserved1/reserved2 greater than 16 (signed) become 0.
void rewrite_reserved(tvk_comprm &s);

}  // namespace tvk
