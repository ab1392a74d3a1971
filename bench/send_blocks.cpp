/*
 * Predicts block counts by arithmetic alone: raw files by rounding up a division, S-record files
 * by replaying how their converted records fill one block after another.
 */
#include "bench/send_blocks.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace tvk::bench {

namespace {

constexpr long SREC_BLOCK_FILL = 2048 - 23;  // a block is closed past this many bytes

int hex_digit(char c) { return (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) - 'a' + 10) & 0x0F; }

}  // namespace

// Rounds up: 4097 bytes at 2048 a block give (4097 + 2047) / 2048 = 3.
long binary_blocks(uint64_t length, uint64_t block) {
    return length == 0 ? 1 : static_cast<long>((length + block - 1) / block);
}

long srecord_blocks(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    long blocks = 0;
    long fill = -1;  // bytes in the open block; -1: no block open
    bool after_header = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line[0] != 'S') return -1;
        const char type = line[1];
        if (type == '0') {
            after_header = true;
            continue;
        }
        long bytes;
        if (type >= '1' && type <= '3') {
            const int address_bytes = type - '1' + 2;
            const int count = hex_digit(line[2]) * 16 + hex_digit(line[3]);
            // The count field covers address, data and checksum: S1 with count 0x13 has 19 - 3 =
            // 16 data bytes and converts to 26.
            bytes = std::max(0, count - (address_bytes + 1)) + 10;
        } else if (type >= '7' && type <= '9') {
            bytes = 18;
        } else {
            return -1;
        }
        if (after_header) ++bytes;
        after_header = false;
        // Counted on opening, so a partly filled last block is included and a closed block adds no
        // empty successor.
        if (fill < 0) {
            ++blocks;
            fill = 0;
        }
        fill += bytes;
        if (fill > SREC_BLOCK_FILL) fill = -1;  // this record closed the block
    }
    return blocks;
}

}  // namespace tvk::bench
