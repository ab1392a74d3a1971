// tarvik-station --listen: one host at a time on a TCP port. See listen.h.
#include "tools/station/listen.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "port/net_address.h"

namespace tvk::station_tool {

namespace {
constexpr int SEND_WAIT_MS = 2000;  // a host that reads nothing for this long is dropped
}

listener::listener(const std::string &url) {
    net_address where{};
    if (!parse_net_address(url.c_str(), where, true))
        throw std::runtime_error("--listen: '" + url + "' is not tcp://HOST:PORT or rfc2217://HOST:PORT");
    telnet_ = where.scheme == net_scheme::rfc2217;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(where.host, where.service, &hints, &found) != 0 || !found)
        throw std::runtime_error("--listen: cannot resolve " + std::string(where.host));
    listen_fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (listen_fd_ >= 0) setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listen_fd_ < 0 || ::bind(listen_fd_, found->ai_addr, found->ai_addrlen) != 0 || ::listen(listen_fd_, 4) != 0) {
        const int e = errno;
        freeaddrinfo(found);
        throw std::runtime_error("--listen: cannot listen on " + url + ": " + strerror(e));
    }
    freeaddrinfo(found);
    struct sockaddr_storage bound {};
    socklen_t len = sizeof bound;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &len);
    const uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                                            : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    const bool v6 = strchr(where.host, ':') != nullptr;
    address_ = std::string(telnet_ ? "rfc2217://" : "tcp://") + (v6 ? "[" : "") + where.host + (v6 ? "]" : "") + ":" +
               std::to_string(port);
    telnet::reset(tn_, telnet::role::server);
}

listener::~listener() {
    if (conn_ >= 0) ::close(conn_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void listener::hang_up() {
    ::close(conn_);
    conn_ = -1;
}

bool listener::send_all(const uint8_t *data, size_t n) {
    size_t off = 0;
    while (conn_ >= 0 && off < n) {
        const ssize_t r = ::send(conn_, data + off, n - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {conn_, POLLOUT, 0};
            if (::poll(&p, 1, SEND_WAIT_MS) <= 0) {
                hang_up();
                return false;
            }
        } else {
            hang_up();
            return false;
        }
    }
    return conn_ >= 0;
}

size_t listener::read(uint8_t *buf, size_t cap) {
    if (conn_ < 0) {
        conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn_ < 0) return 0;
        const int one = 1;
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++hosts_;
        if (telnet_) {
            // A fresh conversation; the far port keeps its settings, as a device does.
            telnet::codec kept = tn_;
            telnet::reset(tn_, telnet::role::server);
            for (int i = 0; i < telnet::ACK_COUNT; ++i) {
                tn_.acked[i] = kept.acked[i];
                tn_.ack_value[i] = kept.ack_value[i];
            }
            tn_.rts = kept.rts;
            tn_.purges = kept.purges;
            uint8_t opening[16];
            send_all(opening, telnet::start(tn_, opening, sizeof opening));
        }
        return 0;
    }
    const ssize_t r = ::recv(conn_, buf, cap, 0);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        hang_up();  // the host went: wait for the next one
        return 0;
    }
    if (r < 0) return 0;
    size_t n = static_cast<size_t>(r);
    if (telnet_) {
        n = telnet::decode(tn_, buf, n, buf);  // never longer than what came in
        if (tn_.reply_len) send_all(tn_.reply, tn_.reply_len);
        tn_.reply_len = 0;
        if (tn_.failed) hang_up();
    }
    return n;
}

void listener::write(const uint8_t *data, size_t n) {
    if (conn_ < 0) return;  // no host: the bytes fall off the line
    if (!telnet_) {
        send_all(data, n);
        return;
    }
    uint8_t wire[4096];
    size_t done = 0;
    while (done < n && conn_ >= 0) {
        size_t taken = 0;
        const size_t len = telnet::encode(data + done, n - done, wire, sizeof wire, &taken);
        send_all(wire, len);
        done += taken;
    }
}

std::string listener::settings_json() const {
    if (!telnet_) return "null";
    auto value = [&](int i) { return tn_.acked[i] ? std::to_string(tn_.ack_value[i]) : std::string("null"); };
    return "{\"baud\":" + value(telnet::ACK_BAUD) + ",\"data_bits\":" + value(telnet::ACK_DATASIZE) +
           ",\"parity\":" + value(telnet::ACK_PARITY) + ",\"stop_bits\":" + value(telnet::ACK_STOPSIZE) +
           ",\"rts\":" + (tn_.rts < 0 ? std::string("null") : std::to_string(tn_.rts)) +
           ",\"purges\":" + std::to_string(tn_.purges) + ",\"hosts\":" + std::to_string(hosts_) + "}";
}

}  // namespace tvk::station_tool
