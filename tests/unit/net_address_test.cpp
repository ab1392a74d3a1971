// Network device names: which ones pick the network backend, and how they split.
#include <gtest/gtest.h>

#include <string>

#include "platform/net_address.h"

namespace tvk {
namespace {

struct address_case {
    const char *device;
    bool valid;
    net_scheme scheme;
    const char *host;
    const char *service;
};

// A valid row has a lower-case scheme, a non-empty host and a decimal port from 1 to 65535 with
// nothing after it. A host with colons needs brackets, which are dropped from the result: [::1]
// gives ::1.
const address_case address_cases[] = {
    {"tcp://127.0.0.1:2000", true, net_scheme::tcp, "127.0.0.1", "2000"},
    {"rfc2217://localhost:7000", true, net_scheme::rfc2217, "localhost", "7000"},
    {"rfc2217://[::1]:65535", true, net_scheme::rfc2217, "::1", "65535"},
    {"tcp://device-server.example:1", true, net_scheme::tcp, "device-server.example", "1"},
    {"tcp://host:0", false, net_scheme::tcp, "", ""},
    {"tcp://host:65536", false, net_scheme::tcp, "", ""},
    {"tcp://host:", false, net_scheme::tcp, "", ""},
    {"tcp://host", false, net_scheme::tcp, "", ""},
    {"tcp://:2000", false, net_scheme::tcp, "", ""},
    {"tcp://host:20a0", false, net_scheme::tcp, "", ""},
    {"tcp://host:2000/", false, net_scheme::tcp, "", ""},
    {"tcp://::1:2000", false, net_scheme::tcp, "", ""},
    {"tcp://[::1]2000", false, net_scheme::tcp, "", ""},
    {"tcp://a/b:2000", false, net_scheme::tcp, "", ""},
    {"telnet://host:23", false, net_scheme::none, "", ""},
    {"/dev/ttyS0", false, net_scheme::none, "", ""},
    {"TCP://host:1", false, net_scheme::none, "", ""},
    {"", false, net_scheme::none, "", ""},
};

TEST(NetAddress, SchemesAndSplitTable) {
    for (const auto &c : address_cases) {
        SCOPED_TRACE(c.device);
        EXPECT_EQ(device_scheme(c.device), c.scheme);
        net_address a{};
        EXPECT_EQ(parse_net_address(c.device, a), c.valid);
        // The empty host and service of a refused row claim nothing about what the parser left in
        // the address.
        if (!c.valid) continue;
        EXPECT_EQ(a.scheme, c.scheme);
        EXPECT_STREQ(a.host, c.host);
        EXPECT_STREQ(a.service, c.service);
    }
    EXPECT_EQ(device_scheme(nullptr), net_scheme::none);
    net_address a{};
    EXPECT_TRUE(parse_net_address("tcp://127.0.0.1:0", a, true)) << "a listener's any free port";
    EXPECT_STREQ(a.service, "0");
}

TEST(NetAddress, AHostTooLongForItsBufferIsRefused) {
    net_address a{};
    // 255 characters is the longest host accepted; one more is refused, not cut short.
    EXPECT_TRUE(parse_net_address(("tcp://" + std::string(255, 'h') + ":1").c_str(), a));
    EXPECT_FALSE(parse_net_address(("tcp://" + std::string(256, 'h') + ":1").c_str(), a));
}

}  // namespace
}  // namespace tvk
