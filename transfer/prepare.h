// Send-file preparation: how a file is sent (mode), its 11-character name
// field, and the check of the configuration file. The blocks are then read
// by block_reader.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/block_reader.h"
#include "transfer/map_file.h"
#include "transfer/records.h"
#include "transfer/send_path.h"

namespace tvk {

struct line;

// Send modes.
constexpr int MODE_SREC = 0;     // ".MOT": converted S-records
constexpr int MODE_TEXT = 1;     // "CONFIG.VQX": upper-cased text lines
constexpr int MODE_BINARY = -1;  // anything else: raw blocks

// Classifies and opens path for read_block (as the line's transfer reader). Writes
// the mode to *mode_out in every case, the name field (NUL-terminated,
// NAME_FIELD_SIZE bytes) to name_field_out and the display name to
// name_buffer. Returns the open file, or nullptr with ERR_FOPEN set: the file
// cannot be opened (or is not a regular file), its ".MAP" file is missing,
// the configuration file is refused, the name is not 8.3, or the path does
// not fit SEND_PATH_MAX.
file_reader *prepare_send_file(line &ln, const char *path, int *mode_out, char *name_field_out);

// Opens a configuration file whose first 10 bytes read "CONFIG.VQX",
// positioned at its start; false (and closed) otherwise.
bool open_config_file(line &ln, file_reader &file, const char *path);

}  // namespace tvk
