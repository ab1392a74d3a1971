// Stations: the ID table that polling walks as a ring, the record pool of
// the station-information records, polling and disconnect, each on a line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"
#include "station/station_part.h"
#include "tarvik32.h"

namespace tvk {

struct line;

// Record pool, made with the line (at library load for the default line)
// and released with it. RESULT_FAILED when memory could not be had (the line
// still works; polling refuses with -1).
result cinf_pool_create(line &ln);
void cinf_pool_release(line &ln);

// Empty ID table and result list; the pool stays as it is.
void station_reset(line &ln);

bool cinf_pool_present(const line &ln);
void cinf_list_clear(line &ln);
// Appends the next node of the pool to the list and returns its record
// (none when the pool is absent or used up).
tvk_cinf *cinf_list_append(line &ln);

// The ID table (tvk_idtbladd, tvk_idtblclr, tvk_idtblgetid): results as the
// exports return them.
result id_table_add(line &ln, const char *id);
result id_table_clear(line &ln);
result id_table_get(const line &ln, int32_t index, char *id_out);
// tvk_getcinffirst / tvk_getcinfnext.
result cinf_first(line &ln, tvk_cinf *info_out);
result cinf_next(line &ln, tvk_cinf *info_out);

// Polling from *position (arguments checked by the caller): answers, or -1.
int32_t poll_round(line &ln, int32_t *position, int32_t max_answers);
// Disconnect, mode 0 (one station) or 1 (all); target's ID for mode 0.
result disconnect_stations(line &ln, int32_t mode, const uint8_t *station_id);

// Polling: one poll exchange with the station of a table entry.
// RESULT_OK (it answered), POLL_NO_ANSWER, or RESULT_FAILED.
result poll_station(line &ln, const uint8_t *entry);
// Fills a record from the reply in rx_frame (offset 8 on; bytes 0..7 zeroed).
void store_station_info(const line &ln, tvk_cinf *record);

}  // namespace tvk
