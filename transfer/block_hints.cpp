// See block_hints.h.
#include "transfer/block_hints.h"

#include <cstring>

#include "line.h"
#include "link/run.h"
#include "platform/byte_order.h"

namespace tvk {

namespace {

constexpr uint16_t BLOCK_HEAD = 3;       // sequence number, type, marker
constexpr uint16_t HEADER_LENGTH_AT = 13;  // the file length in a header, 4 bytes

block_length_memory::entry *find(block_length_memory &m, const uint8_t *station_id) {
    for (block_length_memory::entry &e : m.entries)
        if (e.length != 0 && std::memcmp(e.station_id, station_id, STATION_ID_LEN) == 0) return &e;
    return nullptr;
}

void remember(line &ln, uint16_t length) {
    block_length_memory &m = ln.transfer.block_lengths;
    const uint8_t *station = ln.transfer.rcv_desc.station_id;
    block_length_memory::entry *e = find(m, station);
    if (!e) {
        e = &m.entries[m.next];
        m.next = static_cast<uint8_t>((m.next + 1) % BLOCK_MEMORY_SIZE);
        std::memcpy(e->station_id, station, STATION_ID_LEN);
    }
    e->length = length;
}

// The next block: the last one, as long as what is left of the file, once
// the rest fits into a block of the station's size (or into any block when
// that size is not known yet); else one of that size.
void expect_next(line &ln) {
    const receive_desc &r = ln.transfer.rcv_desc;
    const block_length_memory::entry *e = find(ln.transfer.block_lengths, r.station_id);
    const uint32_t block = e ? e->length : 0;
    const uint32_t data_max = block > BLOCK_HEAD ? block - BLOCK_HEAD : FRAME_MAX - BLOCK_HEAD;
    if (r.hint_left >= 0 && static_cast<uint32_t>(r.hint_left) <= data_max)
        expect_frame(ln, TYPE_DATA_BLOCK, MARK_LAST, static_cast<uint16_t>(r.hint_left + BLOCK_HEAD));
    else if (block != 0)
        expect_frame(ln, TYPE_DATA_BLOCK, MARK_NEXT, static_cast<uint16_t>(block));
    else
        expect_frame(ln, 0, 0, 0);  // nothing known
}

}  // namespace

void hint_file_start(line &ln) {
    const rx_message &header = ln.link.rx_frame();
    receive_desc &r = ln.transfer.rcv_desc;
    r.hint_left = header.length >= HEADER_LENGTH_AT + 4 ? get_be32(header.data + HEADER_LENGTH_AT) : -1;
    if (r.hint_left > static_cast<int64_t>(INT32_MAX)) r.hint_left = -1;
    expect_next(ln);
}

void hint_block_taken(line &ln, const rx_message &block) {
    receive_desc &r = ln.transfer.rcv_desc;
    if (block.length < BLOCK_HEAD || block.data[2] != MARK_NEXT) return;
    remember(ln, block.length);
    const int64_t data = block.length - BLOCK_HEAD;
    r.hint_left = r.hint_left >= data ? r.hint_left - data : -1;
    expect_next(ln);
}

}  // namespace tvk
