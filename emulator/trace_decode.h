// The trace line of one unit on the line, decoded: polls, control sequences,
// noise, and the fields of each message type (requests, replies, headers,
// data blocks, disconnects) with the block check.
#pragma once

#include <string>

#include "emulator/wire.h"

namespace tvk::emu {

// `from_host`: the unit went from the host to the stations (the meaning of a
// 0x21 frame depends on it: a send request, or a poll reply).
std::string decode_unit(const unit &u, bool from_host);

}  // namespace tvk::emu
