// The file-system calls of the transfers: files behind plain descriptors or
// handles, exclusive creation and replacing renames for received files, the
// directory search of a send pattern, the directory test and the letter case
// of companion files. One
// implementation per platform (fs_posix.cpp, fs_win32.cpp); nothing in
// transfer/ touches the OS itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace tvk::fs {

#if defined(_WIN32)
constexpr char PATH_SEPARATOR = '\\';
// Bytes that end the directory part of a path: both slashes, as the system
// itself takes them, and the colon of a drive letter.
constexpr char DIRECTORY_SEPARATORS[] = {'\\', '/', ':'};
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

// An open file behind a plain descriptor (POSIX) or handle (Win32): no
// C runtime stream, no buffer of the runtime's, no allocation.
struct file {
    intptr_t handle = -1;
};
constexpr file NO_FILE{-1};
constexpr bool is_open(file f) { return f.handle != -1; }

// Opens an existing regular file read-only. Anything else (a FIFO, a device,
// a directory) is refused without blocking. NO_FILE on failure.
file open_for_read(const char *path);

// Creates a new file for writing, exclusively: nothing of that name may
// exist, and a symbolic link of that name is never followed. RESULT_OK,
// RESULT_EXISTS (the name is taken) or RESULT_FAILED.
result create_new(const char *path, file &out);

// Up to n bytes; 0 at the end of the file, -1 on an error.
int64_t read(file f, void *buffer, size_t n);
// Every byte (RESULT_OK) or RESULT_FAILED.
result write_all(file f, const void *data, size_t n);
// Length of an open file in bytes, or -1.
int64_t length(file f);
// RESULT_OK, or RESULT_FAILED when the close reports an error (data not
// written).
result close(file f);

result remove_file(const char *path);
// Moves `from` over `to` in one step, replacing an existing `to` (its
// directory entry, never what it points to).
result rename_replace(const char *from, const char *to);

// What a name in a directory is, its last component not followed when it is
// a link: nothing, a regular file this process may write, a regular file it
// may not (read-only), or anything else (directory, symbolic link or reparse
// point, FIFO, device, socket).
enum class entry_kind { missing, regular, read_only, other };
entry_kind kind_of(const char *path);

// Whether the name's attributes can be read (it exists), and whether they
// say it is a directory (links followed).
bool exists(const char *path);
bool is_directory(const char *path);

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
// Starts a started search again from its first match (the same pattern).
search_result search_rewind(search_state &s, char *name_out, size_t name_size);
void search_close(search_state &s);
// The search holds a platform handle (started and not yet closed).
bool search_active(search_state &s);

}  // namespace tvk::fs
