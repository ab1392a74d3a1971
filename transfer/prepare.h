// Send-file preparation: how a file is sent (mode), its 11-character name
// field, and the check of the configuration file. The blocks are then read
// by block_reader.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/block_reader.h"
#include "transfer/map_file.h"
#include "transfer/records.h"
#include "transfer/send_checks.h"
#include "transfer/send_path.h"

namespace tvk {

struct line;

// Classifies and opens path for read_block (as the line's transfer reader),
// deciding with the checks of send_checks.h. Writes the mode to *mode_out in
// every case, the name field (NUL-terminated, NAME_FIELD_SIZE bytes) to
// name_field_out and the display name to name_buffer. Returns the open file, or nullptr with ERR_FOPEN set: the file
// cannot be opened (or is not a regular file), its ".MAP" file is missing,
// the configuration file is refused, the name is not 8.3, or the path does
// not fit SEND_PATH_MAX.
file_reader *prepare_send_file(line &ln, const char *path, int *mode_out, char *name_field_out);

// Opens a configuration file whose first 10 bytes read "CONFIG.VQX",
// positioned at its start; false (and closed) otherwise.
bool open_config_file(line &ln, file_reader &file, const char *path);

}  // namespace tvk
