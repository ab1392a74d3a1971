// File-system helpers of both tools, on std::filesystem.
#pragma once

#include <string>
#include <system_error>

namespace tvk::tool {

// Creates `path` and its missing parents; true when it is a directory afterwards.
bool make_dirs(const std::string &path, std::error_code &ec);

}  // namespace tvk::tool
