// The record pool of the station-information records and the result list of
// the last polling call. The pool is made once at library load, so a polling
// call allocates nothing; the list is always the first k nodes of the pool.
#include <cstring>

#include "control/control.h"
#include "platform/services.h"
#include "station/station.h"

namespace tvk {

station_state_t station_state = {{}, 0, nullptr, {nullptr, nullptr, nullptr},
                                  {pool_alloc_zeroed, pool_free}};

namespace {
cinf_node *&pool_head = station_state.pool_head;

// Frees the chain starting at `node`, each node with its record.
void free_chain(cinf_node *node) {
    while (node) {
        cinf_node *next = node->next;
        if (node->record) cinf_allocator.release(node->record);
        cinf_allocator.release(node);
        node = next;
    }
}
}  // namespace

bool cinf_pool_create() {
    if (pool_head) return true;
    cinf_list = {nullptr, nullptr, nullptr};
    cinf_node *first = nullptr;
    cinf_node *last = nullptr;
    for (int32_t i = 0; i < CINF_POOL_SIZE; ++i) {
        auto *node = static_cast<cinf_node *>(cinf_allocator.alloc_zeroed(sizeof(cinf_node)));
        if (!node) {
            free_chain(first);
            return false;
        }
        node->record = static_cast<tvk_cinf *>(cinf_allocator.alloc_zeroed(sizeof(tvk_cinf)));
        node->prev = last;
        node->next = nullptr;
        // Chain the node first, so that a failed record frees it with the rest.
        if (last) last->next = node;
        else first = node;
        last = node;
        if (!node->record) {
            free_chain(first);
            return false;
        }
    }
    pool_head = first;
    return true;
}

void cinf_pool_release() {
    cinf_list = {nullptr, nullptr, nullptr};
    free_chain(pool_head);
    pool_head = nullptr;
}

bool cinf_pool_present() { return pool_head != nullptr; }

void cinf_list_clear() { cinf_list = {nullptr, nullptr, nullptr}; }

tvk_cinf *cinf_list_append() {
    cinf_node *node = cinf_list.last ? cinf_list.last->next : pool_head;
    if (!node) return nullptr;
    if (!cinf_list.first) cinf_list.first = node;
    cinf_list.last = node;
    return node->record;
}

namespace {
// Copies the record of `node` to the caller and moves the cursor past it
// (none after the last record of the list).
int32_t hand_out(const cinf_node *node, tvk_cinf *info_out) {
    if (!node) return RESULT_NO_RECORD;
    std::memcpy(info_out, node->record, sizeof(tvk_cinf));
    cinf_list.cursor = node == cinf_list.last ? nullptr : node->next;
    return 0;
}
}  // namespace

int32_t cinf_first(tvk_cinf *info_out) { return hand_out(cinf_list.first, info_out); }
int32_t cinf_next(tvk_cinf *info_out) { return hand_out(cinf_list.cursor, info_out); }

}  // namespace tvk
