// The few file-system calls the transfers need beyond the C library's stdio:
// exclusive creation rules for received files, the directory search of a send
// pattern and the directory test. One implementation per platform
// (fs_posix.cpp, fs_win32.cpp); nothing else in transfer/ touches the OS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tvk::fs {

#if defined(_WIN32)
constexpr char PATH_SEPARATOR = '\\';
// Bytes that end the directory part of a path (drive letter colon included).
constexpr char DIRECTORY_SEPARATORS[] = {'\\', ':'};
// Lead byte of a double-byte character of the system's code page
// (IsDBCSLeadByte); defined in path_win32.cpp.
bool is_lead_byte(unsigned char c);
#else
constexpr char PATH_SEPARATOR = '/';
constexpr char DIRECTORY_SEPARATORS[] = {'/'};
inline bool is_lead_byte(unsigned char) { return false; }
#endif

constexpr bool is_directory_separator(char c) {
    for (char s : DIRECTORY_SEPARATORS)
        if (c == s) return true;
    return false;
}

// Creates (or truncates) a file for writing in binary mode. On POSIX the
// last component must not be a symbolic link (O_NOFOLLOW). nullptr on failure.
std::FILE *create_for_write(const char *path);
// Opens an existing file read-only, binary. nullptr on failure.
std::FILE *open_for_read(const char *path);
int remove_file(const char *path);  // 0 on success
// Length of an open file in bytes, or -1.
int64_t file_length(std::FILE *file);

// 1: a directory; 0: something else that exists; -1: attributes cannot be read.
int is_directory(const char *path);

// Names the platform refuses as file names (Win32 device names such as CON,
// COM1, LPT1.TXT); always false on POSIX.
bool is_reserved_name(const char *name);

// Directory search over the last component of a pattern (wildcards as the
// platform matches them: FindFirstFileA rules on Win32, fnmatch on POSIX).
struct search_state {
    void *handle;   // platform search handle; nullptr when not started
    char dir[256];  // directory part of the pattern (POSIX)
    char mask[256]; // last component (POSIX)
};
enum class search_result { found, end, error };
// Starts the search and yields the first match's file name (no directory).
search_result search_first(search_state &s, const char *pattern, char *name_out, size_t name_size);
search_result search_next(search_state &s, char *name_out, size_t name_size);
void search_close(search_state &s);

}  // namespace tvk::fs
