// What the stations serve and what they store.
#pragma once

#include <string>
#include <vector>

#include "emulator/line_emulator.h"

namespace tvk::tool {

// The files of a serve directory in name order (8.3 names; others are
// skipped with a warning); throws usage_error for a directory that cannot be read.
std::vector<emu::served_file> load_served(const std::string &dir);

// Writes a file whole (a temporary name, then renamed into place).
bool write_file(const std::string &path, const void *data, size_t n);

// A file a station took, written into `dir`; for a .MOT also the decoded
// image beside it. Returns the line that tells what was written, or an empty
// string when the file could not be written (the cause is on stderr).
std::string store_file(const std::string &id, const std::string &dir, const emu::stored_file &f);

}  // namespace tvk::tool
