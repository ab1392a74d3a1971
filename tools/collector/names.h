// Which file names may be queued for a station. The send rules are the
// library's own checks (transfer/send_checks.h: a name the file header
// carries, a .MOT with its .MAP, a CONFIG.VQX that starts with its name), the
// file's in the host tool's words (tools/tarvik/send_check); the collector
// adds what its folders and the station need: a bare name, no dot file, one
// dot at most, printable ASCII, and none of the characters a send pattern
// would read as a wildcard.
#pragma once

#include <string>

namespace tvk::collector {

// Why `name` (as an uploader gives it) cannot be a queued file's name;
// empty when it can.
std::string queue_name_problem(const std::string &name);
// Why the file at `path` cannot be sent, by the library's rules; empty when
// it can. For a .MOT, its .MAP must lie beside it.
std::string send_problem(const std::string &path);

bool is_map_name(const std::string &name);
bool is_mot(const std::string &name);
bool is_config_name(const std::string &name);
// The .MAP name that goes with a .MOT name, in the letter case the library
// looks for first (PROG.MOT: PROG.MAP; prog.mot: prog.map).
std::string map_name_for(const std::string &mot_name);

}  // namespace tvk::collector
