// Send patterns on Windows.
#include "tools/tarvik/platform.h"

namespace tvk::tool {

// Windows itself takes '/' as well as '\\'; the library splits the
// directory at '\\' and ':' only, so the tool hands it backslashes.
std::string library_pattern(const std::string &pattern) {
    std::string p = pattern;
    for (char &c : p)
        if (c == '/') c = '\\';
    return p;
}

}  // namespace tvk::tool
