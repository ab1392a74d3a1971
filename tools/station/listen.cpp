// tarvik-station --listen: one host at a time on a TCP port. See listen.h.
#include "tools/station/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/net_address.h"
#include "platform/rfc2217.h"

namespace tvk::tool {

namespace {

constexpr int SEND_WAIT_MS = 2000;  // a host that reads nothing for this long is dropped

class listen_transport : public transport {
public:
    explicit listen_transport(const std::string &url);
    ~listen_transport() override {
        if (conn_ >= 0) ::close(conn_);
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    std::string host_path() const override { return address_; }
    int wait_fd() const override { return conn_ >= 0 ? conn_ : listen_fd_; }
    long read(uint8_t *buf, size_t n) override;
    void write_all(const std::vector<uint8_t> &data) override;
    void on_hangup() override { hang_up(); }
    // A listener that could not be made again at once is tried again.
    void on_idle() override {
        if (conn_ < 0 && listen_fd_ < 0) listen_fd_ = make_listener();
    }
    std::string far_port_json() const override;

private:
    int make_listener() const;
    void accept_host();
    void hang_up() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
        if (listen_fd_ < 0) listen_fd_ = make_listener();
    }
    void send_all(const uint8_t *data, size_t n);

    // One host at a time, as a device server: while a host is served nothing
    // listens, so a second host's connection is refused (ECONNREFUSED: its
    // open fails at once) instead of waiting unserved in the listen queue.
    int listen_fd_ = -1;
    int conn_ = -1;
    struct sockaddr_storage bound_ {};  // the address and port listened on
    socklen_t bound_len_ = 0;
    bool telnet_ = false;
    int hosts_ = 0;
    std::string address_;
    telnet::codec tn_{};
    // The far port as the hosts set it; kept across connections, as a device keeps its settings.
    bool set_[telnet::ACK_COUNT] = {};
    uint32_t value_[telnet::ACK_COUNT] = {};
    int rts_ = -1;
    uint32_t purges_ = 0;
};

listen_transport::listen_transport(const std::string &url) {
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
    std::memcpy(&bound_, found->ai_addr, found->ai_addrlen);
    bound_len_ = found->ai_addrlen;
    freeaddrinfo(found);
    errno = 0;
    listen_fd_ = make_listener();
    if (listen_fd_ < 0) throw std::runtime_error("--listen: cannot listen on " + url + ": " + strerror(errno));
    // Port 0 took a free port: listened on again, it is that one.
    socklen_t len = sizeof bound_;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound_), &len);
    bound_len_ = len;
    const uint16_t port = ntohs(bound_.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound_).sin6_port
                                                             : reinterpret_cast<sockaddr_in &>(bound_).sin_port);
    const bool v6 = strchr(where.host, ':') != nullptr;
    address_ = std::string(telnet_ ? "rfc2217://" : "tcp://") + (v6 ? "[" : "") + where.host + (v6 ? "]" : "") + ":" +
               std::to_string(port);
}

int listen_transport::make_listener() const {
    const int fd = ::socket(bound_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&bound_), bound_len_) != 0 || ::listen(fd, 4) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

void listen_transport::accept_host() {
    if (listen_fd_ < 0) return;
    conn_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn_ < 0) return;
    ::close(listen_fd_);  // served: the next host is refused until this one goes
    listen_fd_ = -1;
    const int one = 1;
    setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++hosts_;
    if (!telnet_) return;
    telnet::reset(tn_, telnet::role::server);  // a fresh conversation for every host
    uint8_t opening[16];
    send_all(opening, telnet::start(tn_, opening, sizeof opening));
}

void listen_transport::send_all(const uint8_t *data, size_t n) {
    size_t off = 0;
    while (conn_ >= 0 && off < n) {
        const ssize_t r = ::send(conn_, data + off, n - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {conn_, POLLOUT, 0};
            if (::poll(&p, 1, SEND_WAIT_MS) <= 0) hang_up();
        } else {
            hang_up();  // the host went
        }
    }
}

long listen_transport::read(uint8_t *buf, size_t n) {
    if (conn_ < 0) {
        accept_host();
        return 0;
    }
    const ssize_t r = ::recv(conn_, buf, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (r <= 0) {
        hang_up();  // wait for the next host
        return 0;
    }
    if (!telnet_) return static_cast<long>(r);
    const size_t data = telnet::decode(tn_, buf, static_cast<size_t>(r), buf);  // never longer than what came
    if (tn_.reply_len) send_all(tn_.reply, tn_.reply_len);
    tn_.reply_len = 0;
    for (int i = 0; i < telnet::ACK_COUNT; ++i) {
        if (tn_.acked[i]) set_[i] = true, value_[i] = tn_.ack_value[i];
    }
    if (tn_.rts >= 0) rts_ = tn_.rts;
    purges_ += tn_.purges;
    tn_.purges = 0;
    if (tn_.failed) hang_up();
    return static_cast<long>(data);
}

void listen_transport::write_all(const std::vector<uint8_t> &data) {
    if (!telnet_) {
        send_all(data.data(), data.size());  // no host: the bytes fall off the line
        return;
    }
    uint8_t wire[4096];
    size_t done = 0;
    while (done < data.size() && conn_ >= 0) {
        size_t taken = 0;
        const size_t len = telnet::encode(data.data() + done, data.size() - done, wire, sizeof wire, &taken);
        send_all(wire, len);
        done += taken;
    }
}

std::string listen_transport::far_port_json() const {
    auto value = [&](int i) { return set_[i] ? std::to_string(value_[i]) : std::string("null"); };
    return std::string("{\"listen\":\"") + address_ + "\",\"hosts\":" + std::to_string(hosts_) +
           ",\"baud\":" + value(telnet::ACK_BAUD) + ",\"data_bits\":" + value(telnet::ACK_DATASIZE) +
           ",\"parity\":" + value(telnet::ACK_PARITY) + ",\"stop_bits\":" + value(telnet::ACK_STOPSIZE) +
           ",\"rts\":" + (rts_ < 0 ? std::string("null") : std::to_string(rts_)) +
           ",\"purges\":" + std::to_string(purges_) + "}";
}

}  // namespace

std::unique_ptr<transport> open_listener(const std::string &url) { return std::make_unique<listen_transport>(url); }

}  // namespace tvk::tool
