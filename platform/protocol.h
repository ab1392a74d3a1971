// The numbers of the line protocol and of the exports' arguments that more
// than one layer needs, in one place below them all.
#pragma once

#include <cstdint>

namespace tvk {

// A station ID: six bytes on the line, NUL-filled after a shorter ID.
constexpr uint32_t STATION_ID_LEN = 6;
// The station ID table holds this many IDs.
constexpr int32_t STATION_MAX = 128;
// A poll call takes at most this many answers (tvk_polling's max_answers).
constexpr int32_t POLL_ANSWERS_MAX = 16;
// tvk_open's port_index 0..PORT_COUNT - 1 opens "com1".."com4".
constexpr int32_t PORT_COUNT = 4;
constexpr bool port_index_valid(int32_t index) { return index >= 0 && index < PORT_COUNT; }

}  // namespace tvk
