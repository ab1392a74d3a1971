// The send listing on Windows: FindFirstFileA, as the library's directory search.
#include <windows.h>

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

std::string directory_part(const std::string &pattern) {
    size_t cut = pattern.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

bool list_matches(const std::string &pattern, int kind, std::vector<file_entry> &out) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return true;
    do {
        std::string name = fd.cFileName;
        if (name == "." || name == ".." || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        size_t dot = name.rfind('.');
        if (kind == 15 && dot != std::string::npos && name.substr(dot + 1) == "MAP") continue;
        file_entry e;
        e.name = name;
        e.size = (static_cast<long long>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        out.push_back(e);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return true;
}

}  // namespace tvk::tool
