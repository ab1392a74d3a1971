// Why a received file could not be created or written, as far as the tool
// can tell from the file system: the library says only "could not be
// created" (ERR_FOPEN) or "could not be written" (with ERR_FREAD).
#pragma once

#include <string>

namespace tvk::tool {

// The reason for the file `name` in `dir` (as the tool handed `dir` to the
// library); `saved_errno` is errno as the library left it (0: none).
// Empty when nothing can be told.
std::string receive_file_problem(const std::string &dir, const std::string &name, int saved_errno,
                                 bool write_failed);

}  // namespace tvk::tool
