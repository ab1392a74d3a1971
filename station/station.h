// Stations: the ID table that polling walks as a ring, the record pool of
// the station-information records, polling and disconnect.
#pragma once

#include <cstdint>

#include "tarvik32.h"

namespace tvk {

constexpr int32_t STATION_MAX = 128;
constexpr uint32_t STATION_ID_LEN = 6;

extern uint8_t station_id_table[STATION_MAX][7];
extern int32_t station_count;

// Record pool, made at library load and released at unload.
struct cinf_node {
    tvk_cinf *record;
    cinf_node *prev;
    cinf_node *next;
};
bool cinf_pool_create();   // false when memory could not be had (load still succeeds)
void cinf_pool_release();

}  // namespace tvk
