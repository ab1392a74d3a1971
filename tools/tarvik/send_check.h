// What the tool can tell about a file before the library sends it: the
// reasons the library would refuse it (it says only "could not be opened"),
// found the way the library finds them.
#pragma once

#include <string>

#include "transfer/limits.h"

namespace tvk::tool {

// The longest path the library's send buffers hold (the NUL takes the last byte).
constexpr size_t LIBRARY_PATH_MAX = tvk::SEND_PATH_MAX - 1;

// Why the file at `path` (named `name`) cannot be sent; empty when it can.
std::string send_problem(const std::string &path, const std::string &name);

// Why a .MOT file's text cannot be converted: "line N: ...", or empty.
// Accepted: S0 (header), S1/S2/S3 (data), S7/S8/S9 (end), one per line.
std::string srecord_problem(const std::string &text);

}  // namespace tvk::tool
