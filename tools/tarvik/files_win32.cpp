// Files on Windows.
#include <windows.h>

#include <cctype>

#include "tools/tarvik/platform.h"
#include "transfer/names.h"

namespace tvk::tool {

// Windows itself takes '/' as well as '\\'; the library splits the
// directory at '\\' and ':' only, so the tool hands it backslashes.
std::string library_pattern(const std::string &pattern) {
    std::string p = pattern;
    for (char &c : p)
        if (c == '/') c = '\\';
    return p;
}

// A probe file, created exclusively and gone when closed, tells what the
// attributes of a directory do not.
std::string directory_write_problem(const std::string &dir) {
    const std::string probe = dir + "\\.tvkprobe.tmp";
    HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return {};
    }
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_EXISTS) return {};
    char text[256] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, text, sizeof text,
                   nullptr);
    std::string s = text;
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s.empty() ? "error " + std::to_string(e) : s;
}

bool file_writable(const std::string &path) {
    const DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_READONLY);
}

std::string write_limit_problem(const std::string &dir) {
    ULARGE_INTEGER free_bytes{};
    if (GetDiskFreeSpaceExA(dir.c_str(), &free_bytes, nullptr, nullptr) && free_bytes.QuadPart == 0)
        return "no space left on the disk";
    return {};
}

bool is_reserved_device_name(const std::string &name) { return tvk::is_device_name(name.c_str()); }

}  // namespace tvk::tool
