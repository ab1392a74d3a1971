// Stations: the ID table that polling walks as a ring, the record pool of
// the station-information records, polling and disconnect.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvik32.h"

namespace tvk {

constexpr int32_t STATION_MAX = 128;
constexpr uint32_t STATION_ID_LEN = 6;

// Record pool, made at library load and released at unload.
struct cinf_node {
    tvk_cinf *record;
    cinf_node *prev;
    cinf_node *next;
};
bool cinf_pool_create();   // false when memory could not be had (load still succeeds)
void cinf_pool_release();

constexpr int32_t CINF_POOL_SIZE = 128;

// Where the pool's nodes and records come from: the platform's zeroing
// allocator. Tests swap it to make an allocation fail.
struct cinf_pool_allocator {
    void *(*alloc_zeroed)(size_t bytes);
    void (*release)(void *block);
};

// The records of the last polling call: the first k nodes of the pool, in
// the order the stations answered; cursor is the node tvk_getcinfnext returns.
struct cinf_list_t {
    cinf_node *first;
    cinf_node *last;
    cinf_node *cursor;
};

// The station layer's whole state.
struct station_state_t {
    uint8_t id_table[STATION_MAX][7];
    int32_t count;
    cinf_node *pool_head;  // first node of the pool; none while the pool is absent
    cinf_list_t cinf_list;
    cinf_pool_allocator allocator;
};
extern station_state_t station_state;
// Empty ID table and result list; the pool stays as it is (made at load).
void station_reset();

// The names the layers above and the tests use.
inline uint8_t (&station_id_table)[STATION_MAX][7] = station_state.id_table;
inline int32_t &station_count = station_state.count;
inline cinf_list_t &cinf_list = station_state.cinf_list;
inline cinf_pool_allocator &cinf_allocator = station_state.allocator;

bool cinf_pool_present();
void cinf_list_clear();
// Appends the next node of the pool to the list and returns its record
// (none when the pool is absent or used up).
tvk_cinf *cinf_list_append();

// The ID table (tvk_idtbladd, tvk_idtblclr, tvk_idtblgetid): results as the
// exports return them.
int32_t id_table_add(const char *id);
int32_t id_table_clear();
int32_t id_table_get(int32_t index, char *id_out);
// tvk_getcinffirst / tvk_getcinfnext.
int32_t cinf_first(tvk_cinf *info_out);
int32_t cinf_next(tvk_cinf *info_out);

// Polling from *position (arguments checked by the caller): answers, or -1.
int32_t poll_round(int32_t *position, int32_t max_answers);
// Disconnect, mode 0 (one station) or 1 (all); target's ID for mode 0.
int32_t disconnect_stations(int32_t mode, const uint8_t *station_id);

// Polling: one poll exchange with the station of a table entry.
constexpr int32_t POLL_NO_ANSWER = 0xFFFE;
int32_t poll_station(const uint8_t *entry);
// Fills a record from the reply in rx_frame (offset 8 on; bytes 0..7 zeroed).
void store_station_info(tvk_cinf *record);

}  // namespace tvk
