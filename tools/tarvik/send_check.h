// What the tool can tell about a file before the library sends it: the
// reason the library would refuse it (it says only "could not be opened"),
// found with the library's own send checks (transfer/send_checks.h), and
// how many bytes of it go on the line.
#pragma once

#include <string>

#include "transfer/limits.h"

namespace tvk::tool {

// The longest path the library's send buffers hold (the NUL takes the last byte).
constexpr size_t LIBRARY_PATH_MAX = tvk::SEND_PATH_MAX - 1;

struct file_check {
    std::string problem;    // why the file cannot be sent; empty when it can
    long long line_bytes = -1;  // the bytes of its data blocks (a .MOT: its converted records)
};

// The file at `path`, as the library would prepare and read it.
file_check check_file_to_send(const std::string &path);

}  // namespace tvk::tool
