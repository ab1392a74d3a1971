// How many data blocks a file send puts on the line, worked out from the
// file alone, so that the benchmark's analytic minimum does not take the
// count from the code it measures.
#pragma once

#include <cstdint>
#include <string>

namespace tvk::bench {

// Raw bytes go out in blocks of 2048; the block that reaches the end is the
// last, so a length that is a multiple of 2048 ends with a full block, and
// an empty file is one empty block.
long binary_blocks(uint64_t length, uint64_t block = 2048);

// An S-record file goes out converted: every data record becomes n + 10
// bytes (n data bytes), the end record 18, one byte more for the record
// right after a header line; records are never split, and a block is closed
// at the end of the file or by the first record that takes it past 2025
// bytes. No record may lie at or above the map's limit (none is left out).
// -1 when the file cannot be read or holds a line that is not an S-record.
long srecord_blocks(const std::string &path);

}  // namespace tvk::bench
