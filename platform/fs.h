// The file-system operations of the transfers: files behind plain descriptors
// or handles, the directory a receive works in (held open from its start, its
// files named relative to it), exclusive creation, flushing and replacing
// renames for received files, the directory search of a send pattern, the
// directory test and the letter case of companion files. One implementation
// per platform (fs_posix.cpp, fs_win32.cpp); nothing in transfer/ touches the
// OS itself.
//
// The operations are reached through a table (`calls`), one entry each, as a
// line's transfer part names it: the platform's own (`system_calls`) unless a
// test gives a line a table of its own, which fails the calls it chooses and
// hands every other call on to the platform's.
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

// The directory a receive writes into, opened once at its start. POSIX: a
// descriptor, and every later step names its file relative to it (openat,
// renameat, unlinkat), so a directory renamed or replaced by a link
// meanwhile changes nothing about where the files go. Win32 has no such
// calls: the handle is held without delete sharing, so the directory cannot
// be renamed or removed while it is held, and its path (kept here) stays
// the directory the receive started in.
constexpr size_t DIRECTORY_PATH_SIZE = 260;
struct directory {
    intptr_t handle = -1;
    char path[DIRECTORY_PATH_SIZE];  // Win32: the directory's path, a separator at its end
};
constexpr bool is_open(const directory &d) { return d.handle != -1; }

// What a name in a directory is, its last component not followed when it is
// a link: nothing, a regular file this process may write, a regular file it
// may not (read-only), or anything else (directory, symbolic link or reparse
// point, FIFO, device, socket).
enum class entry_kind { missing, regular, read_only, other };

// Directory search over the last component of a pattern (wildcards as the
// platform matches them: FindFirstFileA rules on Win32, fnmatch on POSIX).
// The state, the entries read in a buffer of its own included, lives in
// caller-owned storage: a search allocates nothing.
constexpr size_t SEARCH_STATE_SIZE = 4096 + 1024;
struct search_state {
    alignas(8) unsigned char opaque[SEARCH_STATE_SIZE];
};
enum class search_result { found, end, error };

// One entry per operation. None leaves anything half done that the others
// could not undo.
struct calls {
    // ---- files to send (and the ".MAP" beside a ".MOT") ----
    // An existing regular file, read-only. Anything else (a FIFO, a device,
    // a directory) is refused without blocking. NO_FILE on failure.
    file (*open_for_read)(const char *path);
    // Up to n bytes; 0 at the end of the file, -1 on an error.
    int64_t (*read)(file f, void *buffer, size_t n);
    // Length of an open file in bytes, or -1.
    int64_t (*length)(file f);
    // RESULT_OK, or RESULT_FAILED when the close reports an error; the file
    // is closed either way.
    result (*close)(file f);

    // ---- the directory of a receive and the files in it ----
    // Opens the directory named by the first `path_len` bytes of `path`.
    // RESULT_FAILED when it is not a directory that can be opened.
    result (*open_directory)(directory &d, const char *path, size_t path_len);
    void (*close_directory)(directory &d);
    entry_kind (*kind_of)(const directory &d, const char *name);
    // Creates a new file for writing, exclusively (nothing of that name may
    // exist, a link of that name is never followed), and holds it: while it
    // is open no other receive's sweep removes it (flock on POSIX, the
    // handle's share mode on Win32). RESULT_OK, RESULT_EXISTS (the name is
    // taken, or a sweep took the new file in the moment before it was held:
    // the caller tries another name) or RESULT_FAILED.
    result (*create_held)(const directory &d, const char *name, file &out);
    // Every byte (RESULT_OK) or RESULT_FAILED. A write that would pass the
    // process's file-size limit fails before it is made, so it never raises
    // SIGXFSZ.
    result (*write)(file f, const void *data, size_t n);
    // The file's bytes are on the disk (fsync, FlushFileBuffers).
    result (*sync)(file f);
    // The held file `f`, named `from`, takes the name `to`, replacing a file
    // of that name in one step (its directory entry, never what it points
    // to).
    result (*rename_held)(const directory &d, file f, const char *from, const char *to);
    // The directory's entries are on the disk (POSIX: fsync of the
    // directory; Win32 has nothing to flush, its file systems journal them).
    result (*sync_directory)(const directory &d);
    // Removes the held file `f`, named `name` (gone at the latest when `f`
    // is closed).
    result (*remove_held)(const directory &d, file f, const char *name);
    // Removes the file `name` unless a live receive holds it. True when it
    // was removed.
    bool (*remove_unheld)(const directory &d, const char *name);

    // ---- directory search ----
    // Starts a search for `pattern` and yields the first match's file name
    // (no directory).
    search_result (*search_first)(search_state &s, const char *pattern, char *name_out, size_t name_size);
    // The same in a directory held open, for the names that match `mask`.
    search_result (*search_in)(search_state &s, const directory &d, const char *mask, char *name_out,
                               size_t name_size);
    search_result (*search_next)(search_state &s, char *name_out, size_t name_size);
    // Starts a started search again from its first match.
    search_result (*search_rewind)(search_state &s, char *name_out, size_t name_size);
    void (*search_close)(search_state &s);

    // Whether the name's attributes can be read (it exists), and whether
    // they say it is a directory (links followed).
    bool (*exists)(const char *path);
    bool (*is_directory)(const char *path);
};

// The platform's own operations.
extern const calls system_calls;

// The search holds a platform handle (started and not yet closed).
bool search_active(const search_state &s);

// A companion file beside another (the ".MAP" of a ".MOT"): `path` ends in
// the companion's extension in upper case, starting at path[ext_at]. Where
// letter case matters (POSIX) and no such file exists, each letter of that
// extension takes the case of the same letter of `model` (the other file's
// extension), so that prog.mot finds prog.map. Where it does not (Win32),
// path stays as it is.
void fit_companion_case(const calls &os, char *path, size_t ext_at, const char *model);

}  // namespace tvk::fs
