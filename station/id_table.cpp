// The station ID table: up to 128 six-character IDs in polling order.
#include "control/control.h"
#include "station/station.h"

namespace tvk {

namespace {
// At most six characters, up to the string's NUL; the rest NUL-filled.
void copy_id(uint8_t *dst, const char *src) {
    uint32_t i = 0;
    for (; i < STATION_ID_LEN && src[i] != '\0'; ++i) dst[i] = static_cast<uint8_t>(src[i]);
    for (; i < STATION_ID_LEN; ++i) dst[i] = 0;
}
}  // namespace

void station_reset() {
    for (auto &entry : station_state.id_table)
        for (auto &b : entry) b = 0;
    station_state.count = 0;
    cinf_list_clear();
}

int32_t id_table_add(const char *id) {
    if (station_count >= STATION_MAX) return RESULT_FAILED;
    uint8_t *entry = station_id_table[station_count];
    copy_id(entry, id);
    entry[6] = 0;
    ++station_count;
    return 0;
}

int32_t id_table_clear() {
    if (station_count <= 0) return 0;
    const int32_t old_count = station_count;
    station_count = 0;
    // Entries 1..old count, top down: the entry past the old last ID is among
    // them, entry 0 is not (the next add overwrites it).
    for (int32_t i = old_count; i >= 1; --i)
        if (i < STATION_MAX) station_id_table[i][0] = 0;
    return 0;
}

int32_t id_table_get(int32_t index, char *id_out) {
    if (index < 0 || index >= station_count) return RESULT_FAILED;
    const uint8_t *entry = station_id_table[index];
    uint32_t i = 0;
    for (; i < STATION_ID_LEN && entry[i] != 0; ++i) id_out[i] = static_cast<char>(entry[i]);
    for (; i < STATION_ID_LEN; ++i) id_out[i] = '\0';
    id_out[6] = '\0';
    return 0;
}

}  // namespace tvk
