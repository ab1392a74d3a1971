// Paths of the send side: a path split into directory, base name and
// extension, walked so that a double-byte character's trail byte is never
// taken for a separator or a dot.
#pragma once

#include <cstddef>

#include "transfer/limits.h"

namespace tvk {

// A path split as drive+directory, base name and extension (dot included):
// [0, dir_len) [dir_len, dir_len + base_len) [.., + ext_len).
struct path_parts {
    size_t dir_len;
    size_t base_len;
    size_t ext_len;
};

// false when path does not fit a SEND_PATH_MAX buffer.
bool split_path(const char *path, path_parts &p);

// The leading part of path up to and including its last directory separator
// ('/' on POSIX; '\\' or ':' on Win32). Empty when there is none, or when
// that part does not fit out_size or path is longer than SEND_PATH_MAX - 1
// (then false).
bool directory_part(const char *path, char *out, size_t out_size = SEND_PATH_MAX);

}  // namespace tvk
