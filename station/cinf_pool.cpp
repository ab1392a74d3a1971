// The record pool of the station-information records and the result list of
// the last polling call. The pool is made once with the line, so a polling
// call allocates nothing; the list is always the first k nodes of the pool.
#include <cstring>

#include "control/control.h"
#include "line.h"
#include "station/station.h"

namespace tvk {

namespace {
// Frees the chain starting at `node`, each node with its record.
void free_chain(const cinf_pool_allocator &allocator, cinf_node *node) {
    while (node) {
        cinf_node *next = node->next;
        if (node->record) allocator.release(node->record);
        allocator.release(node);
        node = next;
    }
}
}  // namespace

result cinf_pool_create(line &ln) {
    station_part &st = ln.station;
    if (st.pool_head) return RESULT_OK;
    const cinf_pool_allocator &allocator = st.allocator;
    st.cinf_list = result_list{};
    cinf_node *first = nullptr;
    cinf_node *last = nullptr;
    for (int32_t i = 0; i < CINF_POOL_SIZE; ++i) {
        auto *node = static_cast<cinf_node *>(allocator.alloc_zeroed(sizeof(cinf_node)));
        if (!node) {
            free_chain(allocator, first);
            return RESULT_FAILED;
        }
        node->record = static_cast<tvk_cinf *>(allocator.alloc_zeroed(sizeof(tvk_cinf)));
        node->prev = last;
        node->next = nullptr;
        // Chain the node first, so that a failed record frees it with the rest.
        if (last) last->next = node;
        else first = node;
        last = node;
        if (!node->record) {
            free_chain(allocator, first);
            return RESULT_FAILED;
        }
    }
    st.pool_head = first;
    return RESULT_OK;
}

void cinf_pool_release(line &ln) {
    station_part &st = ln.station;
    st.cinf_list = result_list{};
    free_chain(st.allocator, st.pool_head);
    st.pool_head = nullptr;
}

bool cinf_pool_present(const line &ln) { return ln.station.pool_head != nullptr; }

void cinf_list_clear(line &ln) { ln.station.cinf_list = result_list{}; }

tvk_cinf *cinf_list_append(line &ln) {
    result_list &list = ln.station.cinf_list;
    cinf_node *node = list.last ? list.last->next : ln.station.pool_head;
    if (!node) return nullptr;
    if (!list.first) list.first = node;
    list.last = node;
    return node->record;
}

namespace {
// Copies the record of `node` to the caller and moves the cursor past it
// (none after the last record of the list).
result hand_out(result_list &list, const cinf_node *node, tvk_cinf *info_out) {
    if (!node) return RESULT_NO_RECORD;
    std::memcpy(info_out, node->record, sizeof(tvk_cinf));
    list.cursor = node == list.last ? nullptr : node->next;
    return RESULT_OK;
}
}  // namespace

result cinf_first(line &ln, tvk_cinf *info_out) {
    result_list &list = ln.station.cinf_list;
    return hand_out(list, list.first, info_out);
}
result cinf_next(line &ln, tvk_cinf *info_out) {
    result_list &list = ln.station.cinf_list;
    return hand_out(list, list.cursor, info_out);
}

}  // namespace tvk
