// The network line's host-name lookup (net_lookup_posix.h): getaddrinfo_a
// with a completion notice. The request and its result are shared by two
// owners, the open that waits for it and the notice that the C library
// runs when the lookup ends; whichever lets go last frees them, so a lookup
// the open gave up on still has valid memory to write its answer into.
#include "platform/net_lookup_posix.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

namespace tvk {

namespace {
constexpr size_t HOST_MAX = 256;
constexpr size_t SERVICE_MAX = 16;
}  // namespace

struct net_lookup {
    struct gaicb request;
    struct addrinfo hints;
    char host[HOST_MAX];
    char service[SERVICE_MAX];
    struct addrinfo *numeric;      // the address of a numeric host, found without a lookup
    std::atomic<int> owners{1};    // the open; the notice too while a lookup runs
    std::atomic<bool> ended{false};
};

namespace {

void let_go(net_lookup *l) {
    if (l->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (l->numeric) freeaddrinfo(l->numeric);
    if (l->request.ar_result) freeaddrinfo(l->request.ar_result);
    l->~net_lookup();
    free(l);
}

// Runs on the C library's thread once the lookup has ended.
void lookup_ended(union sigval v) {
    net_lookup *l = static_cast<net_lookup *>(v.sival_ptr);
    l->ended.store(true, std::memory_order_release);
    let_go(l);
}

}  // namespace

net_lookup *net_lookup_start(const char *host, const char *service) {
    if (strlen(host) >= HOST_MAX || strlen(service) >= SERVICE_MAX) return nullptr;
    void *memory = calloc(1, sizeof(net_lookup));
    if (!memory) return nullptr;
    net_lookup *l = new (memory) net_lookup{};
    memcpy(l->host, host, strlen(host) + 1);
    memcpy(l->service, service, strlen(service) + 1);
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->hints.ai_flags = AI_NUMERICSERV;

    // An address needs no name service: no thread, no wait.
    struct addrinfo numeric_hints = l->hints;
    numeric_hints.ai_flags |= AI_NUMERICHOST;
    if (getaddrinfo(l->host, l->service, &numeric_hints, &l->numeric) == 0) {
        l->ended.store(true, std::memory_order_relaxed);
        return l;
    }
    l->numeric = nullptr;

    l->request.ar_name = l->host;
    l->request.ar_service = l->service;
    l->request.ar_request = &l->hints;
    struct sigevent notice {};
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = lookup_ended;
    notice.sigev_value.sival_ptr = l;
    l->owners.store(2, std::memory_order_relaxed);
    struct gaicb *list[1] = {&l->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &notice) != 0) {
        l->owners.store(1, std::memory_order_relaxed);  // no notice will come
        l->ended.store(true, std::memory_order_relaxed);
        l->request.ar_result = nullptr;
        let_go(l);
        return nullptr;
    }
    return l;
}

bool net_lookup_wait(net_lookup *l, uint32_t max_ms) {
    if (l->ended.load(std::memory_order_acquire)) return true;
    struct timespec wait {};
    wait.tv_sec = max_ms / 1000;
    wait.tv_nsec = static_cast<long>(max_ms % 1000) * 1000000L;
    const struct gaicb *list[1] = {&l->request};
    gai_suspend(list, 1, &wait);  // ends early with the lookup (or a signal)
    // The request is ended once gai_error says so; the notice may still be on its way.
    if (gai_error(&l->request) != EAI_INPROGRESS) l->ended.store(true, std::memory_order_release);
    return l->ended.load(std::memory_order_acquire);
}

const struct addrinfo *net_lookup_result(const net_lookup *l) {
    if (l->numeric) return l->numeric;
    if (!l->ended.load(std::memory_order_acquire)) return nullptr;
    return gai_error(const_cast<struct gaicb *>(&l->request)) == 0 ? l->request.ar_result : nullptr;
}

void net_lookup_release(net_lookup *l) {
    if (l) let_go(l);
}

}  // namespace tvk
