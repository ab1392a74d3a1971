// Test helpers for the link protocol on the virtual line: the bytes a
// station puts on the line, the link's static state reset to its load
// values, and a scripted station that answers each transmission of the host.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "tests/support/virtual_line.h"
#include "tests/support/line_access.h"

namespace tvk::test {

using vline::bytes;

// DLE STX, the message with every DLE doubled, DLE ETX, BCC (XOR of every
// byte sent from the opening DLE through ETX).
bytes wire_frame(const bytes &message);
// The same with a wrong block check.
bytes wire_frame_bad_bcc(const bytes &message);
// DLE and one control character.
bytes wire_control(uint8_t ctl);
bytes concat(std::initializer_list<bytes> parts);

// lk().tx_buffers, sequence numbers, lk().rx_frame, the run state and the transfer
// records as at library load.
void reset_link_state();

// Puts a message into the current transmit slot.
void load_current_slot(const bytes &message);

// A station that answers the host. Each time the host has transmitted (it
// wrote bytes and then dropped RTS), the next reply of the script arrives
// `delay_ms` later; an empty reply lets that transmission go unanswered.
// Every transmission is kept, in order, for the checks.
class link_peer {
public:
    struct reply {
        bytes data;
        uint32_t delay_ms = 5;
    };

    explicit link_peer(vline::line &line) : line_(line) {}
    ~link_peer();

    // Becomes the line's peer.
    void attach();
    void answer(bytes data, uint32_t delay_ms = 5) { script_.push_back(reply{std::move(data), delay_ms}); }
    void stay_silent() { script_.push_back(reply{}); }

    // Something the station does at a virtual time (e.g. raise a fault).
    void at(uint32_t when_ms, std::function<void(vline::line &)> action);

    // The host's transmissions so far; output not yet followed by an RTS
    // drop (e.g. the last answer of a run) counts as the last one.
    std::vector<bytes> transmissions() const;
    // Everything the host wrote, including what is not yet a complete
    // transmission.
    bytes all_output() const { return line_.sent_bytes(); }
    size_t replies_left() const { return script_.size() - next_; }

private:
    void on_line(vline::line &l);

    struct timed_action {
        uint32_t when_ms;
        std::function<void(vline::line &)> action;
        bool done;
    };

    vline::line &line_;
    std::vector<reply> script_;
    size_t next_ = 0;
    std::vector<bytes> transmissions_;
    bytes collecting_;
    size_t taken_total_ = 0;  // index into line.sent() of the first byte not shown to on_line
    std::vector<timed_action> actions_;
};

}  // namespace tvk::test
