// The three messages the host sends in a file send (send request, file
// header, data block), and the steps that put header and block on the line.
#include <cstring>

#include "platform/byte_order.h"
#include "line.h"
#include "link/link.h"
#include "link/run.h"
#include "port/port.h"
#include "transfer/records.h"

namespace tvk {

namespace {
constexpr size_t NAME_FIELD_LEN = 11;
constexpr int32_t BLOCK_DATA_MAX = static_cast<int32_t>(FRAME_MAX) - 3;
}  // namespace

void build_send_request(line &ln) {
    const send_desc &snd_desc = ln.transfer.snd_desc;
    uint8_t *m = current_slot(ln);
    m[0] = next_seq(ln);
    m[1] = TYPE_SEND_REQUEST;
    std::memcpy(m + 2, snd_desc.station_id, STATION_ID_LEN);
    m[8] = 0;  // reserved
    m[9] = 0;
    put_be16(static_cast<uint16_t>(snd_desc.file_count), m + 10);
    put_be32(static_cast<uint32_t>(snd_desc.total_bytes), m + 12);
    set_current_length(ln, 16);
}

void build_file_header(line &ln, const char *name, int32_t length) {
    uint8_t *m = current_slot(ln);
    m[0] = next_seq(ln);
    m[1] = TYPE_FILE_HEADER;
    std::memset(m + 2, ' ', NAME_FIELD_LEN);
    for (size_t i = 0; name != nullptr && i < NAME_FIELD_LEN && name[i] != '\0'; ++i)
        m[2 + i] = static_cast<uint8_t>(name[i]);
    put_be32(static_cast<uint32_t>(length), m + 13);
    set_current_length(ln, 17);
}

void build_data_block(line &ln, uint8_t marker, const uint8_t *data) {
    // An abandoned file's block carries no data: what the failed read left
    // in the buffer is not the file's content.
    int32_t n = marker == MARK_ABORT || data == nullptr ? 0 : ln.transfer.snd_desc.block_length;
    if (n < 0) n = 0;
    if (n > BLOCK_DATA_MAX) n = BLOCK_DATA_MAX;  // never past the slot
    uint8_t *m = current_slot(ln);
    m[0] = next_seq(ln);
    m[1] = TYPE_DATA_BLOCK;
    m[2] = marker;
    if (n > 0) std::memcpy(m + 3, data, static_cast<size_t>(n));
    set_current_length(ln, static_cast<uint16_t>(n + 3));
}

void send_header(line &ln) {
    if (ln.link.repeat_pending() != 0) {
        resend_after_enq(ln);
        return;
    }
    note_progress(ln);
    const send_desc &snd_desc = ln.transfer.snd_desc;
    build_file_header(ln, snd_desc.header_name, snd_desc.file_length);
    if (send_frame(ln) != 0) {
        fail_run(ln);
        return;
    }
    enter_state(ln, ST_SND_HEAD);
}

void send_block(line &ln) {
    const send_desc &snd_desc = ln.transfer.snd_desc;
    build_data_block(ln, snd_desc.marker, snd_desc.block_data != nullptr ? snd_desc.block_data : ln.transfer.file_buffer);
    sleep_ms(ln, 30);
    if (send_frame(ln) != 0) {
        fail_run(ln);
        return;
    }
    resume_run(ln);
}

}  // namespace tvk
