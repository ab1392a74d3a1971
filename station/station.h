// Stations: the ID table that polling walks as a ring, the record pool of
// the station-information records, polling and disconnect.
#pragma once

#include <cstddef>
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
// The library's load and unload steps (load.cpp): the port marked closed and
// the pool made; the pool released.
void library_load();
void library_unload();

constexpr int32_t CINF_POOL_SIZE = 128;

// Where the pool's nodes and records come from: the platform's zeroing
// allocator. Tests swap it to make an allocation fail.
struct cinf_pool_allocator {
    void *(*alloc_zeroed)(size_t bytes);
    void (*release)(void *block);
};
extern cinf_pool_allocator cinf_allocator;

// The records of the last polling call: the first k nodes of the pool, in
// the order the stations answered; cursor is the node tvk_getcinfnext returns.
struct cinf_list_t {
    cinf_node *first;
    cinf_node *last;
    cinf_node *cursor;
};
extern cinf_list_t cinf_list;

bool cinf_pool_present();
void cinf_list_clear();
// Appends the next node of the pool to the list and returns its record
// (none when the pool is absent or used up).
tvk_cinf *cinf_list_append();

// Polling: one poll exchange with the station of a table entry.
constexpr int32_t POLL_NO_ANSWER = 0xFFFE;
int32_t poll_station(const uint8_t *entry);
// Fills a record from the reply in rx_frame (offset 8 on; bytes 0..7 zeroed).
void store_station_info(tvk_cinf *record);

}  // namespace tvk
