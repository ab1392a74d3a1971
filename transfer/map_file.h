// The ".MAP" file beside an S-record file: its first "R "/"B " line with an
// 'H' gives the address limit of the conversion (map_line_limit,
// send_checks.h); companion_map_path names the file.
#pragma once

#include "transfer/send_checks.h"

namespace tvk {

// Sets map_limit from the first "R "/"B " line of a map file (0 when there is
// none or its number is malformed). 0, or -1 when unreadable.
int scan_map_file(const char *map_path);

}  // namespace tvk
