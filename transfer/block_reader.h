// The block readers of the send loop: raw blocks, whole converted S-records,
// and upper-cased configuration lines.
#pragma once

#include <cstdint>

#include "transfer/file_reader.h"

namespace tvk {

struct line;

constexpr int SEND_BLOCK_SIZE = 2048;  // raw block, and the S-record block target
constexpr int CONFIG_LINE_MAX = 256;

// Fills buffer (FRAME_MAX bytes) with whole converted S-records up to a
// little past capacity - 23 bytes, under the line's address limit and with
// its running check values. RESULT_OK with the byte count, or RESULT_FAILED.
result fill_srecord_block(line &ln, uint8_t *buffer, int capacity, int32_t *length_out, file_reader &file);

enum class block_status {
    more,    // read, more of the file follows
    last,    // read, the file is at its end
    failed,  // not read: the block goes out as an abort
};
// Reads the next block of the file being sent (the transfer's reader, opened
// by prepare_send_file; sent in `mode`, see prepare.h) into file_buffer,
// sets snd_desc.block_length (0 after a failure) and adds the file bytes
// consumed to the progress count. The file's end is the length it had when
// it was opened, the length its header announces: bytes it gains later are
// not sent, and a file that can no longer deliver that length fails.
block_status read_block(line &ln, int mode);

}  // namespace tvk
