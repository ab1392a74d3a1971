// The block readers of the send loop: raw blocks, whole converted S-records,
// and upper-cased configuration lines.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tvk {

constexpr int SEND_BLOCK_SIZE = 2048;  // raw block, and the S-record block target
constexpr int CONFIG_LINE_MAX = 256;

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
// Reads the next block of file (sent in `mode`, see prepare.h) into
// file_buffer, sets snd_desc.block_length (0 after a failure) and adds the
// file bytes consumed to the progress count.
block_status read_block(std::FILE *file, int mode);

// The next read_block starts a new file.
void start_block_reader(std::FILE *file);

}  // namespace tvk
