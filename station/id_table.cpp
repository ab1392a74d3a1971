// The station ID table: up to 128 six-character IDs in polling order.
#include "control/control.h"
#include "line.h"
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

void station_reset(line &ln) {
    for (auto &entry : ln.station.id_table)
        for (auto &b : entry) b = 0;
    ln.station.count = 0;
    cinf_list_clear(ln);
}

result id_table_add(line &ln, const char *id) {
    station_part &st = ln.station;
    if (st.count >= STATION_MAX) return RESULT_FAILED;
    uint8_t *entry = st.id_table[st.count];
    copy_id(entry, id);
    entry[STATION_ID_LEN] = 0;
    ++st.count;
    return RESULT_OK;
}

result id_table_clear(line &ln) {
    station_part &st = ln.station;
    if (st.count <= 0) return RESULT_OK;
    const int32_t old_count = st.count;
    st.count = 0;
    // Entries 1..old count, top down: the entry past the old last ID is among
    // them, entry 0 is not (the next add overwrites it).
    for (int32_t i = old_count; i >= 1; --i)
        if (i < STATION_MAX) st.id_table[i][0] = 0;
    return RESULT_OK;
}

result id_table_get(const line &ln, int32_t index, char *id_out) {
    if (index < 0 || index >= ln.station.count) return RESULT_FAILED;
    const uint8_t *entry = ln.station.id_table[index];
    uint32_t i = 0;
    for (; i < STATION_ID_LEN && entry[i] != 0; ++i) id_out[i] = static_cast<char>(entry[i]);
    for (; i < STATION_ID_LEN; ++i) id_out[i] = '\0';
    id_out[STATION_ID_LEN] = '\0';
    return RESULT_OK;
}

}  // namespace tvk
