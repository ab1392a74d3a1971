/*
 * Checks a caller's settings against a table of inclusive limits, then turns the accepted values
 * into line parameters and port timeouts; the derivation indexes its tables unchecked, so the
 * check must come first.
 */
#include "port/settings.h"

namespace tvk {

namespace {
struct field_range {
    int32_t tvk_comprm::*field;
    int32_t low, high;
};
// Record order: the first field out of range ends the check.
constexpr field_range ranges[] = {
    {&tvk_comprm::baud_index, 0, 4},         {&tvk_comprm::data_bits_index, 0, 1},
    {&tvk_comprm::parity, 0, 2},             {&tvk_comprm::stop_bits, 1, 2},
    {&tvk_comprm::poll_timeout, 30, 300},    {&tvk_comprm::reply_timeout, 500, 10000},
    {&tvk_comprm::retry_limit, 0, 99},
};
}  // namespace

int settings_first_bad_field(const tvk_comprm &s) {
    for (int i = 0; i < static_cast<int>(sizeof ranges / sizeof ranges[0]); ++i) {
        const int32_t v = s.*(ranges[i].field);
        if (v < ranges[i].low || v > ranges[i].high) return i;
    }
    return -1;
}

line_params derive_line(const tvk_comprm &s) {
    line_params line{};
    line.baud_rate = baud_table[s.baud_index];
    line.data_bits = data_bits_table[s.data_bits_index];
    line.parity = static_cast<uint32_t>(s.parity);
    // A stop_bits of 2 reads entry 1, line code 2; 0 would read before the table.
    line.stop_bits = stop_bits_table[s.stop_bits - 1];
    return line;
}

// Leaves is_open untouched, so filling the record does not mark the port open.
void fill_port_record(port_record &port, const tvk_comprm &s) {
    port.line = derive_line(s);
    port.poll_timeout_ms = static_cast<uint32_t>(s.poll_timeout);
    // Checked input gives 1000 to 20000 ms here.
    port.reply_timeout_ms = 2u * static_cast<uint32_t>(s.reply_timeout);
    // At most 99 once checked, so the narrowing loses nothing.
    port.retry_limit = static_cast<uint8_t>(s.retry_limit);
}

void rewrite_reserved(tvk_comprm &s) {
    // Negative values stay: -1 is kept, 17 becomes 0.
    if (s.reserved1 > 16) s.reserved1 = 0;
    if (s.reserved2 > 16) s.reserved2 = 0;
}

}  // namespace tvk
