// Files on Linux: '/' is the separator the library splits at.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tarvik/platform.h"

namespace tvk::tool {

std::string library_pattern(const std::string &pattern) { return pattern; }

std::string directory_write_problem(const std::string &dir) {
    return access(dir.c_str(), W_OK | X_OK) == 0 ? std::string() : std::string(strerror(errno));
}

bool file_writable(const std::string &path) { return access(path.c_str(), W_OK) == 0; }

bool is_reserved_device_name(const std::string &) { return false; }

}  // namespace tvk::tool
