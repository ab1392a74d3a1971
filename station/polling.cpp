// Polling: the station ID table walked as a ring, one poll exchange per
// station, one station-information record per station that answered.
#include <cstring>

#include "control/control.h"
#include "platform/byte_order.h"
#include "line.h"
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
uint8_t reply_byte(const line &ln, uint32_t index) {
    const rx_message &reply = ln.link.rx_frame();
    if (index >= reply.length || index >= FRAME_MAX) return 0;
    return reply.data[index];
}
}  // namespace

result poll_station(line &ln, const uint8_t *entry) {
    start_run(ln, ST_POLL);

    // The poll goes out bare: 'P' and the six ID bytes, no sequence number.
    uint8_t *message = current_slot(ln);
    message[0] = POLL_CHAR;
    std::memcpy(message + 1, entry, STATION_ID_LEN);
    set_current_length(ln, POLL_LENGTH);

    // A reply carries no station ID: whatever still waits in the input queue
    // (an answer left unread by a stop, a reply that came after its poll
    // timeout) would be taken for this station's reply; open_exchange drops it.
    if (!open_exchange(ln, send_poll)) return RESULT_FAILED;
    run_exchange(ln);
    if (ln.link.run_status() == RUN_OK) return RESULT_OK;
    if (ln.link.run_status() == RUN_NOREPLY) return POLL_NO_ANSWER;
    return RESULT_FAILED;
}

void store_station_info(const line &ln, tvk_cinf *record) {
    std::memset(record, 0, sizeof(tvk_cinf));
    if (reply_byte(ln, 1) == REPLY_LONG) {
        record->status = reply_byte(ln, 8);
        record->kind = reply_byte(ln, 9);
        const uint8_t count[2] = {reply_byte(ln, 10), reply_byte(ln, 11)};
        record->file_count = static_cast<int16_t>(get_be16(count));
        const uint8_t total[4] = {reply_byte(ln, 12), reply_byte(ln, 13), reply_byte(ln, 14), reply_byte(ln, 15)};
        record->total_bytes = static_cast<int32_t>(get_be32(total));
        record->reply_form = 0;
    } else if (reply_byte(ln, 1) == REPLY_SHORT) {
        const uint8_t form = reply_byte(ln, 3);
        record->status = reply_byte(ln, 2);
        record->file_count = 0;
        record->total_bytes = 0;
        record->reply_form = (form & 0x20) ? 255 : 1;
        record->kind = form & 0x0F;
    }
}

int32_t poll_round(line &ln, int32_t *position, int32_t max_answers) {
    const station_part &st = ln.station;
    const int32_t start = *position;
    cinf_list_clear(ln);
    int32_t answers = 0;
    int32_t p = start;
    result outcome = RESULT_OK;
    int32_t polls = 0;
    while (answers < max_answers) {
        const uint8_t *entry = st.id_table[p - 1];
        outcome = poll_station(ln, entry);
        if (outcome == RESULT_FAILED) break;  // p stays on the station that failed
        if (outcome == RESULT_OK) {
            tvk_cinf *record = cinf_list_append(ln);
            if (record) {
                store_station_info(ln, record);
                std::memcpy(record->station_id, entry, STATION_ID_LEN);
            }
            ++answers;
        }
        ++p;
        if (p > STATION_MAX || st.id_table[p - 1][0] == 0) p = 1;
        ++polls;
        // Round complete: back at the start, or as many polls as there are
        // IDs (a ring with an empty ID before the start never meets it again).
        if (p == start || polls >= st.count) {
            outcome = RESULT_OK;
            break;
        }
    }
    *position = p;
    return outcome == RESULT_FAILED ? RESULT_FAILED : answers;
}

}  // namespace tvk
