// The stations' part of a line: the ID table that polling walks as a ring,
// the record pool of the station-information records and the list of the
// last polling call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/protocol.h"
#include "platform/services.h"
#include "tarvik32.h"

namespace tvk {

constexpr int32_t CINF_POOL_SIZE = STATION_MAX;

// A node of the record pool, made when the line is made.
struct cinf_node {
    tvk_cinf *record;
    cinf_node *prev;
    cinf_node *next;
};

// Where the pool's nodes and records come from: the platform's zeroing
// allocator. Tests swap it to make an allocation fail.
struct cinf_pool_allocator {
    void *(*alloc_zeroed)(size_t bytes) = pool_alloc_zeroed;
    void (*release)(void *block) = pool_free;
};

// The records of the last polling call: the first k nodes of the pool, in
// the order the stations answered; cursor is the node tvk_getcinfnext returns.
struct result_list {
    cinf_node *first = nullptr;
    cinf_node *last = nullptr;
    cinf_node *cursor = nullptr;
};

struct station_part {
    uint8_t id_table[STATION_MAX][STATION_ID_LEN + 1]{};  // each NUL-terminated
    int32_t count = 0;
    cinf_node *pool_head = nullptr;  // first node of the pool; none while the pool is absent
    result_list cinf_list{};
    cinf_pool_allocator allocator{};
};

}  // namespace tvk
