// tarvik-station --listen: the stations' line on a TCP port instead of a
// pseudo-terminal, raw ("tcp://HOST:PORT") or as an RFC 2217 device server
// ("rfc2217://HOST:PORT": Telnet with the COM-PORT-OPTION, whose settings,
// RTS and purges are taken, answered and recorded). One host at a time, as a
// device server: a second host waits in the listen queue until the first
// has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "port/rfc2217.h"

namespace tvk::station_tool {

class listener {
public:
    // Binds and listens; port 0 takes a free one. Throws std::runtime_error
    // with the reason.
    explicit listener(const std::string &url);
    ~listener();
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    // What to poll for input: the host's connection, or the listening
    // socket while no host is connected.
    int poll_fd() const { return conn_ >= 0 ? conn_ : listen_fd_; }
    // Call when poll_fd() is readable: takes a waiting host, or reads its
    // line data into buf. Returns the line data bytes.
    size_t read(uint8_t *buf, size_t cap);
    // Line data to the host; dropped while no host is connected.
    void write(const uint8_t *data, size_t n);

    bool connected() const { return conn_ >= 0; }
    // The address a host connects to (with the port the system chose).
    const std::string &address() const { return address_; }
    // The far port as the host set it over RFC 2217, as JSON (or "null").
    std::string settings_json() const;
    int hosts_served() const { return hosts_; }

private:
    void hang_up();
    bool send_all(const uint8_t *data, size_t n);

    int listen_fd_ = -1;
    int conn_ = -1;
    bool telnet_ = false;
    int hosts_ = 0;
    std::string address_;
    telnet::codec tn_{};
};

}  // namespace tvk::station_tool
