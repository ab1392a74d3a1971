// Send patterns on Linux: '/' is the separator the library splits at.
#include "tools/tarvik/platform.h"

namespace tvk::tool {

std::string library_pattern(const std::string &pattern) { return pattern; }

}  // namespace tvk::tool
