// Network line addresses: scheme and HOST:PORT of a device name.
#include "platform/net_address.h"

#include <cstring>

namespace tvk {
namespace {

// Matches a device name against a table of prefixes, then splits the rest into host and port text.
// The parser takes its scheme from the same lookup, so a name without a listed prefix is refused
// before its host is looked at.
struct scheme_prefix {
    const char *prefix;
    net_scheme scheme;
};
constexpr scheme_prefix schemes[] = {{"tcp://", net_scheme::tcp}, {"rfc2217://", net_scheme::rfc2217}};

}  // namespace

net_scheme device_scheme(const char *device) {
    if (!device) return net_scheme::none;
    for (const auto &s : schemes)
        if (strncmp(device, s.prefix, strlen(s.prefix)) == 0) return s.scheme;
    return net_scheme::none;
}

bool parse_net_address(const char *device, net_address &out, bool any_port) {
    out = net_address{};
    out.scheme = device_scheme(device);
    if (out.scheme == net_scheme::none) return false;
    // Cannot be null here: the matched prefix itself contains "://".
    const char *rest = strstr(device, "://") + 3;

    // HOST, bracketed when it is an IPv6 address.
    const char *host = rest, *host_end = nullptr, *colon = nullptr;
    if (*rest == '[') {
        host = rest + 1;
        host_end = strchr(host, ']');
        if (!host_end || host_end[1] != ':') return false;
        colon = host_end + 1;
    } else {
        colon = strrchr(rest, ':');
        // The last colon must also be the first: "::1:80" is refused, "[::1]:80" takes the branch
        // above.
        if (!colon || memchr(rest, ':', static_cast<size_t>(colon - rest))) return false;  // bare IPv6
        host_end = colon;
    }
    const size_t host_len = static_cast<size_t>(host_end - host);
    if (host_len == 0 || host_len >= sizeof out.host || memchr(host, '/', host_len)) return false;

    // PORT: 1..65535, digits only, nothing after it.
    const char *port = colon + 1;
    const size_t port_len = strlen(port);
    // At most five digits pass, so the sum below peaks at 99999 and cannot overflow before the
    // range test.
    if (port_len == 0 || port_len >= sizeof out.service) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < port_len; ++i) {
        if (port[i] < '0' || port[i] > '9') return false;
        value = value * 10 + static_cast<uint32_t>(port[i] - '0');
    }
    if ((value == 0 && !any_port) || value > 65535) return false;

    // No terminator is copied: the zeroing at the top supplies it, as both lengths are below their
    // array sizes.
    memcpy(out.host, host, host_len);
    memcpy(out.service, port, port_len);
    return true;
}

}  // namespace tvk
