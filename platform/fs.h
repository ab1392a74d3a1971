// The few file-system calls the transfers need beyond the C library's stdio:
// creation rules for received files, the directory search of a send pattern,
// the directory test and the letter case of companion files. One
// implementation per platform (fs_posix.cpp, fs_win32.cpp); nothing in
// transfer/ touches the OS itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tvk::fs {

#if defined(_WIN32)
constexpr char PATH_SEPARATOR = '\\';
// Bytes that end the directory part of a path (drive letter colon included).
constexpr char DIRECTORY_SEPARATORS[] = {'\\', ':'};
// The system refuses device names (CON, COM1, LPT1.TXT ...) as file names.
constexpr bool DEVICE_NAMES_RESERVED = true;
// Lead byte of a double-byte character of the system's code page
// (IsDBCSLeadByte); defined in path_win32.cpp.
bool is_lead_byte(unsigned char c);
#else
constexpr char PATH_SEPARATOR = '/';
constexpr char DIRECTORY_SEPARATORS[] = {'/'};
constexpr bool DEVICE_NAMES_RESERVED = false;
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

// A companion file beside another (the ".MAP" of a ".MOT"): `path` ends in
// the companion's extension in upper case, starting at path[ext_at]. Where
// letter case matters (POSIX) and no such file exists, each letter of that
// extension takes the case of the same letter of `model` (the other file's
// extension), so that prog.mot finds prog.map. Where it does not (Win32),
// path stays as it is.
void fit_companion_case(char *path, size_t ext_at, const char *model);

// Directory search over the last component of a pattern (wildcards as the
// platform matches them: FindFirstFileA rules on Win32, fnmatch on POSIX).
// The state is the platform's own, kept in caller-owned static storage.
constexpr size_t SEARCH_STATE_SIZE = 528;
struct search_state {
    alignas(8) unsigned char opaque[SEARCH_STATE_SIZE];
};
enum class search_result { found, end, error };
// Starts the search and yields the first match's file name (no directory).
search_result search_first(search_state &s, const char *pattern, char *name_out, size_t name_size);
search_result search_next(search_state &s, char *name_out, size_t name_size);
void search_close(search_state &s);
// The search holds a platform handle (started and not yet closed).
bool search_active(search_state &s);

}  // namespace tvk::fs
