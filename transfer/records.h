// The records of the running file transfers. The link handlers read the file
// counters and block markers from here; the transfer code fills them.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace tvk {

// Block markers of 0x25 data blocks.
constexpr uint8_t MARK_NEXT = 0x00;
constexpr uint8_t MARK_LAST = 0xFF;
constexpr uint8_t MARK_ABORT = 0xFE;

constexpr uint32_t NAME_BUFFER_SIZE = 256;

struct rcv_desc_t {
    uint8_t station_id[6];
    int32_t continuing;      // 0: next exchange opens with a receive request
    int32_t files_expected;
    int32_t files_done;      // 1-based number of the file being received
    uint8_t last_marker;     // marker of the last data block accepted
};

struct snd_desc_t {
    uint8_t station_id[6];   // open transfer's station; all zero when none is open
    const char *header_name; // name field of the current file
    int32_t file_count;
    int32_t file_length;
    int32_t total_bytes;
    int32_t block_length;
    int32_t continuing;      // 0: next exchange opens with a send request
    int32_t files_sent;      // 1-based number of the current file
    uint8_t marker;          // marker of the current block
    const uint8_t *block_data;
};

extern rcv_desc_t rcv_desc;
extern snd_desc_t snd_desc;
extern char name_buffer[NAME_BUFFER_SIZE];
extern uint8_t file_buffer[FRAME_MAX];

// Messages of the send transfer, built in the current transmit slot.
void put_be(uint32_t value, int width, uint8_t *out);
void build_send_request();
void build_file_header(const char *name, int32_t length);
void build_data_block(uint8_t marker, const uint8_t *data);
// Answer to the ACK of the send request, and the opening step of a
// continuing exchange after a file has ended.
void send_header();
// Sends the prepared block: build, wait 30 ms, send_frame. On failure
// link_state = ST_IDLE and run_status = RUN_FAILED; on success RUN_BUSY.
void send_block();
// Byte 2 of the last message sent (a data block's marker).
uint8_t last_sent_marker();

}  // namespace tvk
