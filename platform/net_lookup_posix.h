// The host-name lookup of a network line, bounded and stoppable: the C
// library's resolver (files, DNS and whatever else the system's name service
// is set up to ask) runs asynchronously (getaddrinfo_a), and the open waits
// for it no longer than its own bound, in slices short enough to see a stop.
// A numeric address needs no lookup and is taken at once.
//
// A lookup that is given up (its time ran out, a stop) is never cancelled
// half way: it runs to its end in the C library's helper thread and frees
// itself there. No memory of the line is written after the open returns.
#pragma once

#include <netdb.h>

#include <cstdint>

namespace tvk {

struct net_lookup;

// Starts the lookup of `host` and `service` (a port number) for a TCP
// connection; nullptr when it cannot be started (no memory, no thread).
net_lookup *net_lookup_start(const char *host, const char *service);

// Waits at most `max_ms` for the lookup: true once it has ended.
bool net_lookup_wait(net_lookup *lookup, uint32_t max_ms);

// The addresses of an ended lookup (nullptr when the name does not resolve).
const struct addrinfo *net_lookup_result(const net_lookup *lookup);

// The caller is done with the lookup, whether it has ended or not.
void net_lookup_release(net_lookup *lookup);

}  // namespace tvk
