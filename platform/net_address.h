// Network line addresses: the device names "tcp://HOST:PORT" (raw bytes over
// TCP) and "rfc2217://HOST:PORT" (Telnet with the COM-PORT-OPTION). The
// portable core picks the network backend by the scheme; the backend parses
// the rest. HOST is a name, an IPv4 address, or an IPv6 address in brackets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvk {

enum class net_scheme : uint8_t { none, tcp, rfc2217 };

struct net_address {
    net_scheme scheme;
    char host[256];
    char service[6];  // the port number as text, 1..65535
};

// The scheme of a device name; none for a device path.
net_scheme device_scheme(const char *device);

// Splits a network device name; false for anything but SCHEME://HOST:PORT
// with a known scheme, a non-empty host and a port of 1..65535 (0 too when
// `any_port`: a listener's "any free port").
bool parse_net_address(const char *device, net_address &out, bool any_port = false);

}  // namespace tvk
