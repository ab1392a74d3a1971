// The files of a send pattern, as tvk_filesend(pattern, kind) hands them to
// the transfer and in its order: the platform's directory search over the
// pattern's last component, less the entries a send passes over, in
// ascending byte order of their names. The order comes without a list: each
// step searches the directory again for the least name after the last one
// (one search handle, started again each step). The host
// tool walks the same way (CMake target tarvik_send_walk), so that what it
// announces is what the library sends.
//
//   tvk::send_walk w;
//   tvk::walk_start(w, tvk::fs::system_calls, pattern, kind);
//   for (tvk::walk_step s; (s = tvk::walk_next(w)) == tvk::walk_step::file
//                          || s == tvk::walk_step::skipped;)
//       if (s == tvk::walk_step::file) use(w.path, w.name);
//   tvk::walk_close(w);
#pragma once

#include <cstdint>

#include "platform/fs.h"
#include "transfer/limits.h"

namespace tvk {

enum class walk_step {
    file,      // w.path / w.name: the next file to send
    skipped,   // an entry a send passes over (directory, ".", "..", a map file with kind 15)
    none,      // the first search found nothing or could not be made: no file matches
    end,       // no further entry
    error,     // the search failed after its start
    too_long,  // directory + name does not fit SEND_PATH_MAX: cannot be opened
};

struct send_walk {
    const fs::calls *fs;  // the operations it searches with
    fs::search_state search;
    char directory[SEND_PATH_MAX];  // the pattern's directory part, separator included
    char name[SEND_PATH_MAX];       // the entry's name
    char path[SEND_PATH_MAX];       // directory + name
    char scan[SEND_PATH_MAX];       // the match being looked at
    char least[SEND_PATH_MAX];      // the least name after `name` seen in this step
    const char *pattern;
    int32_t kind;
    bool directory_ok;
    bool started;   // the search handle is open
    bool yielded;   // w.name holds the last entry handed out
};

// Entries a send passes over: "." and "..", directories and entries whose
// attributes cannot be read, and with kind 15 the map files (extension
// exactly "MAP").
bool send_skips(const fs::calls &os, const char *path, const char *name, int32_t kind);

// pattern stays the caller's until walk_close.
void walk_start(send_walk &w, const fs::calls &os, const char *pattern, int32_t kind);
walk_step walk_next(send_walk &w);
void walk_close(send_walk &w);

}  // namespace tvk
