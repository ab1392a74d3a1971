// The ".MAP" file beside an S-record file: its first "R "/"B " line with an
// 'H' gives the address limit of the conversion.
#pragma once

#include <cstddef>

#include "platform/result.h"
#include "transfer/send_path.h"

namespace tvk {

struct line;

constexpr int MAP_LINE_MAX = 256;

// Sets the line's map_limit from the first "R "/"B " line of a map file (0
// when there is none or its number is malformed). RESULT_OK, or
// RESULT_FAILED when unreadable.
result scan_map_file(line &ln, const char *map_path);

// The companion map file of the S-record file `path` (split as p) into
// map_path (SEND_PATH_MAX bytes): drive, directory and base name and ".MAP"
// in the letter case the file system finds (see fs::fit_companion_case).
void build_map_path(const char *path, const path_parts &p, char *map_path);

}  // namespace tvk
