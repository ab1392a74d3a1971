// The ".MAP" file beside an S-record file: its first "R "/"B " line with an
// 'H' gives the address limit of the conversion (map_line_limit,
// send_checks.h); companion_map_path names the file.
#pragma once

#include "platform/result.h"
#include "transfer/send_checks.h"

namespace tvk {

struct line;

// Sets the line's map_limit from the first "R "/"B " line of a map file (0
// when there is none or its number is malformed). RESULT_OK, or
// RESULT_FAILED when unreadable.
result scan_map_file(line &ln, const char *map_path);

}  // namespace tvk
