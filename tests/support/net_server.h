// Small TCP servers on 127.0.0.1 for the tests of the network lines: a
// listener with a free port whose connections run a script each, the
// socket helpers those scripts use, and a Telnet COM-PORT-OPTION server's
// side of the open, as ser2net answers it.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/rfc2217.h"

namespace tvk::test {

using net_bytes = std::vector<uint8_t>;
using net_clock = std::chrono::steady_clock;
using namespace telnet;

inline double seconds_since(net_clock::time_point t0) {
    return std::chrono::duration<double>(net_clock::now() - t0).count();
}

// Up to `n` bytes, waiting at most `ms` for each piece (from a socket, or
// any other descriptor).
inline net_bytes read_some(int fd, size_t n, int ms = 2000) {
    net_bytes out;
    while (out.size() < n) {
        struct pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) break;
        uint8_t buf[4096];
        const size_t want = std::min(sizeof buf, n - out.size());
        ssize_t r = ::recv(fd, buf, want, 0);
        if (r < 0 && errno == ENOTSOCK) r = ::read(fd, buf, want);  // a pseudo-terminal's master
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}
inline void send_all(int fd, const net_bytes &b) { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }

// A listener on 127.0.0.1 with a free port; each accepted connection is
// handed to the script in a thread of its own.
class server {
public:
    // receive_buffer: SO_RCVBUF of the accepted connections (0: the default).
    // segment: their largest TCP segment (0: the loopback's 64 KiB; 1448 is
    // Ethernet's, with which the host's window moves in small steps).
    explicit server(int backlog = 4, int receive_buffer = 0, int segment = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (receive_buffer) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (segment) setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~server() {
        join();
        if (fd_ >= 0) ::close(fd_);
    }
    // Waits for the scripts to end.
    void join() {
        for (auto &t : threads_) t.join();
        threads_.clear();
    }
    uint16_t port() const { return port_; }
    std::string url(const char *scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
    // Accepts `count` connections, one after the other, each run by `script`.
    void serve(std::function<void(int)> script, int count = 1) {
        threads_.emplace_back([this, script, count] {
            for (int i = 0; i < count; ++i) {
                struct pollfd p {fd_, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0) return;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                ++accepted;
                script(c);
                ::close(c);
            }
        });
    }
    void close_listener() {
        ::close(fd_);
        fd_ = -1;
    }
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// The far side of a Telnet line, parsed: data and COM-PORT-OPTION commands.
struct far_view {
    net_bytes data;
    std::vector<net_bytes> commands;  // each: command byte and its value
    std::vector<size_t> data_before;  // for each command: data bytes ahead of it
};
inline far_view parse_far(const net_bytes &wire) {
    far_view v;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] != IAC) {
            v.data.push_back(wire[i]);
            continue;
        }
        if (++i >= wire.size()) break;
        if (wire[i] == IAC) {
            v.data.push_back(IAC);
        } else if (wire[i] == SB) {
            net_bytes cmd;
            for (++i; i + 1 < wire.size() && !(wire[i] == IAC && wire[i + 1] == SE); ++i) {
                if (wire[i] == IAC) ++i;
                cmd.push_back(wire[i]);
            }
            if (i + 1 >= wire.size()) break;  // not complete yet
            ++i;
            if (cmd.size() >= 2 && cmd[0] == OPT_COM_PORT) {
                v.commands.emplace_back(cmd.begin() + 1, cmd.end());
                v.data_before.push_back(v.data.size());
            }
        } else if (wire[i] >= WILL) {
            ++i;  // verb and option
        }
    }
    return v;
}

// A COM-PORT-OPTION server as ser2net is: takes the option, answers every
// setting with `answer` (nullptr: as asked), never the modem controls.
struct telnet_server_script {
    std::function<uint8_t(uint8_t cmd, uint8_t value)> answer;  // for the one-byte settings
    bool refuse = false;
    bool silent = false;  // answers no setting
    net_bytes before_answer = {};  // line data sent after the host's opening, ahead of the answer
};
// The answers to the four line settings among `v`'s commands, as the
// server of `s` gives them.
inline void telnet_answer_settings(int fd, const far_view &v, const telnet_server_script &s) {
    for (const auto &c : v.commands) {
        if (c[0] == CPO_SET_BAUDRATE) {
            net_bytes a = {IAC, SB, OPT_COM_PORT, static_cast<uint8_t>(c[0] + SERVER_OFFSET)};
            a.insert(a.end(), c.begin() + 1, c.end());
            a.insert(a.end(), {IAC, SE});
            send_all(fd, a);
        } else if (c[0] >= CPO_SET_DATASIZE && c[0] <= CPO_SET_STOPSIZE) {
            const uint8_t value = s.answer ? s.answer(c[0], c[1]) : c[1];
            send_all(fd, {IAC, SB, OPT_COM_PORT, static_cast<uint8_t>(c[0] + SERVER_OFFSET), value, IAC, SE});
        }
    }
}

// The server's answer to the host's opening: it takes the COM-PORT-OPTION
// and agrees to binary and suppressed go-ahead both ways.
inline const net_bytes &telnet_acceptance() {
    static const net_bytes b = {IAC, DO,   OPT_COM_PORT, IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY,
                                IAC, WILL, OPT_SGA,      IAC, DO,   OPT_SGA,    IAC, WILL, 1};
    return b;
}

// Returns what the host sent meanwhile.
inline net_bytes telnet_open(int fd, const telnet_server_script &s) {
    net_bytes wire = read_some(fd, 15);
    if (!s.before_answer.empty()) send_all(fd, s.before_answer);
    if (s.refuse) {
        send_all(fd, {IAC, DONT, OPT_COM_PORT, IAC, WILL, 1});
        return wire;
    }
    send_all(fd, telnet_acceptance());
    if (s.silent) return wire;
    // The settings arrive together; answer the four the open waits for.
    net_bytes settings;
    while (parse_far(settings).commands.size() < 4) {
        const net_bytes piece = read_some(fd, 1, 1000);
        if (piece.empty()) break;
        settings.insert(settings.end(), piece.begin(), piece.end());
    }
    wire.insert(wire.end(), settings.begin(), settings.end());
    telnet_answer_settings(fd, parse_far(settings), s);
    return wire;
}

}  // namespace tvk::test
