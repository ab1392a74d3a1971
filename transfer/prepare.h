// Send-file preparation: how a file is sent (mode), its 11-character name
// field, and reading it block by block for the send loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tvk {

// Send modes.
constexpr int MODE_SREC = 0;     // ".MOT": converted S-records
constexpr int MODE_TEXT = 1;     // "CONFIG.VQX": upper-cased text lines
constexpr int MODE_BINARY = -1;  // anything else: raw blocks

constexpr size_t SEND_PATH_MAX = 256;    // path buffers, NUL included
constexpr int SEND_BLOCK_SIZE = 2048;    // raw block, and the S-record block target
constexpr int CONFIG_LINE_MAX = 256;
constexpr size_t NAME_FIELD_SIZE = 15;   // name field buffer: 11 characters, NUL, spare

// Address limit of the S-record converter (0: none), from the ".MAP" file.
extern int32_t map_limit;

// Classifies and opens path. Writes the mode to *mode_out in every case, the
// name field (NUL-terminated, NAME_FIELD_SIZE bytes) to name_field_out and
// the display name to name_buffer. Returns the open file, or nullptr with
// ERR_FOPEN set: the file cannot be opened, its ".MAP" file is missing, the
// configuration file is refused, the name is not 8.3, or the path does not
// fit SEND_PATH_MAX.
std::FILE *prepare_send_file(const char *path, int *mode_out, char *name_field_out);

// Sets map_limit from the first "R "/"B " line of a map file (0 when there is
// none or its number is malformed). 0, or -1 when unreadable.
int scan_map_file(const char *map_path);

// Opens a configuration file whose first 10 bytes read "CONFIG.VQX",
// positioned at its start; nullptr otherwise.
std::FILE *open_config_file(const char *path);

// Fills buffer (FRAME_MAX bytes) with whole converted S-records up to a
// little past capacity - 23 bytes. 0 with the byte count, or -1.
int fill_srecord_block(uint8_t *buffer, int capacity, int32_t *length_out, std::FILE *file);

// One line of at most 256 bytes, letters a..z upper-cased (buffer: 257 bytes).
int read_config_line(std::FILE *file, char *buffer);

enum class block_status {
    more,    // read, more of the file follows
    last,    // read, the file is at its end
    failed,  // not read: the block goes out as an abort
};
// Reads the next block of file into file_buffer, sets snd_desc.block_length
// (0 after a failure) and adds the file bytes consumed to the progress count.
block_status read_block(std::FILE *file, int mode);

// The leading part of path up to and including its last directory separator
// ('/' on POSIX; '\\' or ':' on Win32). Empty when there is none, or when
// that part does not fit out_size or path is longer than SEND_PATH_MAX - 1
// (then false).
bool directory_part(const char *path, char *out, size_t out_size = SEND_PATH_MAX);

}  // namespace tvk
