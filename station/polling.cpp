// Polling: the station ID table walked as a ring, one poll exchange per
// station, one station-information record per station that answered.
#include <cstring>

#include "control/control.h"
#include "platform/byte_order.h"
#include "link/link.h"
#include "port/port.h"
#include "station/station.h"

namespace tvk {

namespace {
constexpr uint8_t POLL_CHAR = 0x50;  // 'P'
constexpr uint16_t POLL_LENGTH = 7;
constexpr uint8_t REPLY_LONG = 0x21;
constexpr uint8_t REPLY_SHORT = 0x22;

// A byte of the received reply; bytes the station did not send read as 0.
uint8_t reply_byte(uint32_t index) {
    if (index >= rx_frame.length || index >= FRAME_MAX) return 0;
    return rx_frame.data[index];
}
}  // namespace

int32_t poll_station(const uint8_t *entry) {
    start_run(ST_POLL);

    // The poll goes out bare: 'P' and the six ID bytes, no sequence number.
    uint8_t *message = current_slot();
    message[0] = POLL_CHAR;
    std::memcpy(message + 1, entry, STATION_ID_LEN);
    set_current_length(POLL_LENGTH);

    // A reply carries no station ID: whatever still waits in the input queue
    // (an answer left unread by a stop, a reply that came after its poll
    // timeout) would be taken for this station's reply; open_exchange drops it.
    if (!open_exchange(send_poll)) return RESULT_FAILED;
    run_exchange();
    if (run_status == RUN_OK) return 0;
    if (run_status == RUN_NOREPLY) return POLL_NO_ANSWER;
    return RESULT_FAILED;
}

void store_station_info(tvk_cinf *record) {
    std::memset(record, 0, sizeof(tvk_cinf));
    if (reply_byte(1) == REPLY_LONG) {
        record->status = reply_byte(8);
        record->kind = reply_byte(9);
        const uint8_t count[2] = {reply_byte(10), reply_byte(11)};
        record->file_count = static_cast<int16_t>(get_be16(count));
        const uint8_t total[4] = {reply_byte(12), reply_byte(13), reply_byte(14), reply_byte(15)};
        record->total_bytes = static_cast<int32_t>(get_be32(total));
        record->reply_form = 0;
    } else if (reply_byte(1) == REPLY_SHORT) {
        const uint8_t form = reply_byte(3);
        record->status = reply_byte(2);
        record->file_count = 0;
        record->total_bytes = 0;
        record->reply_form = (form & 0x20) ? 255 : 1;
        record->kind = form & 0x0F;
    }
}

int32_t poll_round(int32_t *position, int32_t max_answers) {
    const int32_t start = *position;
    cinf_list_clear();
    int32_t answers = 0;
    int32_t p = start;
    int32_t outcome = 0;
    int32_t polls = 0;
    while (answers < max_answers) {
        const uint8_t *entry = station_id_table[p - 1];
        outcome = poll_station(entry);
        if (outcome == RESULT_FAILED) break;  // p stays on the station that failed
        if (outcome == 0) {
            tvk_cinf *record = cinf_list_append();
            if (record) {
                store_station_info(record);
                std::memcpy(record->station_id, entry, STATION_ID_LEN);
            }
            ++answers;
        }
        ++p;
        if (p > STATION_MAX || station_id_table[p - 1][0] == 0) p = 1;
        ++polls;
        // Round complete: back at the start, or as many polls as there are
        // IDs (a ring with an empty ID before the start never meets it again).
        if (p == start || polls >= station_count) {
            outcome = 0;
            break;
        }
    }
    *position = p;
    return outcome == RESULT_FAILED ? RESULT_FAILED : answers;
}

}  // namespace tvk
