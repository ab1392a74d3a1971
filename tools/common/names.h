// Station IDs and file names as both tools check them.
#pragma once

#include <string>

namespace tvk::tool {

// Why `id` cannot be a station ID (empty when it can): 1 to 6 printable
// ASCII characters, no space.
std::string station_id_problem(const std::string &id);

// An 8.3 name: a base of 1..8 characters, optionally a dot and 1..3 more, no second dot.
bool is_8_3(const std::string &name);

// A name with the extension .MOT in any letter case: an S-record file, which
// goes over the line converted.
bool is_mot_name(const std::string &name);

// Only printable ASCII, no space: a name the 11-byte header field carries as it is.
bool is_plain_name(const std::string &name);

}  // namespace tvk::tool
