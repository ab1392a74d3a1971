// The file transfers' part of a line, all in one place: the descriptors
// the transfer's steps read, the name and block buffers, and the working
// state of the receive, send, block-reading and S-record steps. One reset
// (transfer_reset) brings all of it back to its load values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link_part.h"
#include "platform/fs.h"
#include "platform/protocol.h"
#include "transfer/file_reader.h"
#include "transfer/limits.h"
#include "transfer/send_walk.h"

namespace tvk {

// Message types of a file transfer.
constexpr uint8_t TYPE_SEND_REQUEST = 0x21;
constexpr uint8_t TYPE_FILE_HEADER = 0x24;
constexpr uint8_t TYPE_DATA_BLOCK = 0x25;

// Block markers of 0x25 data blocks.
constexpr uint8_t MARK_NEXT = 0x00;
constexpr uint8_t MARK_LAST = 0xFF;
constexpr uint8_t MARK_ABORT = 0xFE;

struct receive_desc {
    uint8_t station_id[STATION_ID_LEN];
    int32_t continuing;      // 0: next exchange opens with a receive request
    int32_t files_expected;
    int32_t files_done;      // 1-based number of the file being received
    uint8_t last_marker;     // marker of the last data block accepted
    // What the file header announced and the blocks have not brought yet
    // (-1: not known); for the waits' hints only (transfer/block_hints.h).
    int64_t hint_left = -1;
};

struct send_desc {
    uint8_t station_id[STATION_ID_LEN];  // open transfer's station; all zero when none is open
    const char *header_name; // name field of the current file
    int32_t file_count;
    int32_t file_length;
    int32_t total_bytes;
    int32_t block_length;
    int32_t continuing;      // 0: next exchange opens with a send request
    int32_t files_sent;      // 1-based number of the current file
    uint8_t marker;          // marker of the current block
    const uint8_t *block_data;
    uint32_t exchange;       // the link's exchanges_opened when the transfer opened
};

// The file being sent, and where its previous block ended.
struct block_reader {
    file_reader file;
    int64_t block_end;
};

// The running check values of the S-record conversion, carried in its end
// record: kept across calls and files, reset only by a header line.
struct srec_check {
    uint32_t sum;
    uint32_t xor_value;
    bool header_seen;
};

// The receive's directory, held open for the whole call, and the temporary
// file the file being received is written to, beside its target, until it
// is stored.
struct receive_work {
    fs::directory dir;
    char temp_name[TEMP_NAME_SIZE];
    fs::file temp = fs::NO_FILE;
    uint32_t temp_serial;    // varies the temporary names of one process
    fs::search_state sweep;  // the search for stale temporary files
};

// The working state of one tvk_filesend call.
struct send_work {
    char name_field[NAME_FIELD_SIZE];
    send_walk walk;
};

// How long the data blocks of the stations received from last were (the
// message, marker included), one entry per station, the oldest replaced
// (transfer/block_hints.h). Only the waits use it.
constexpr size_t BLOCK_MEMORY_SIZE = 8;
struct block_length_memory {
    struct entry {
        uint8_t station_id[STATION_ID_LEN];
        uint16_t length;  // 0: a free entry
    };
    entry entries[BLOCK_MEMORY_SIZE];
    uint8_t next;  // the entry a new station takes
};

struct transfer_part {
    // The file-system operations the transfers use: the platform's, or a
    // test's table that fails chosen calls.
    const fs::calls *fs = &fs::system_calls;
    receive_desc rcv_desc{};
    block_length_memory block_lengths{};
    send_desc snd_desc{};
    char name_buffer[NAME_BUFFER_SIZE]{};
    uint8_t file_buffer[FRAME_MAX]{};
    // Address limit of the S-record converter (0: none), from the ".MAP" file.
    int32_t map_limit{};
    receive_work receive{};
    send_work send{};
    block_reader reader{};
    file_reader map_file{};  // the ".MAP" file being scanned
    srec_check srec{};
};
}  // namespace tvk
