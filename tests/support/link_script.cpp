/*
 * Builds framed and control byte strings for link tests and plays the station from a script. After
 * attach(), the virtual line calls on_line, which runs due timed actions, gathers the host's
 * output and, once RTS is down, files it as one transmission and uses up one scripted reply. The
 * reset and slot helpers work on the default line's state.
 */
#include "tests/support/link_script.h"

#include <cstring>

#include "link/link.h"
#include "transfer/records.h"
#include "tests/support/line_access.h"

namespace tvk::test {

namespace {
constexpr uint8_t W_DLE = 0x10, W_STX = 0x02, W_ETX = 0x03;
}

bytes wire_frame(const bytes &message) {
    bytes out{W_DLE, W_STX};
    for (uint8_t b : message) {
        out.push_back(b);
        if (b == W_DLE) out.push_back(W_DLE);
    }
    out.push_back(W_DLE);
    out.push_back(W_ETX);
    // The check byte is not doubled, even when it is 0x10. An empty message gives 10 02 10 03 and
    // check 01, since the two DLEs cancel.
    uint8_t bcc = 0;
    for (uint8_t b : out) bcc ^= b;
    out.push_back(bcc);
    return out;
}

bytes wire_frame_bad_bcc(const bytes &message) {
    bytes out = wire_frame(message);
    out.back() ^= 0x01;
    return out;
}

bytes wire_control(uint8_t ctl) { return bytes{W_DLE, ctl}; }

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void reset_link_state() {
    link_reset(dl());
    transfer_reset(dl());
}

void load_current_slot(const bytes &message) {
    // An empty message leaves the slot's old bytes in place and only sets the length to 0.
    if (!message.empty()) std::memcpy(current_slot(dl()), message.data(), message.size());
    set_current_length(dl(), static_cast<uint16_t>(message.size()));
}

link_peer::~link_peer() { line_.set_peer(nullptr); }

void link_peer::attach() {
    taken_total_ = line_.sent().size();
    line_.take_host_output();  // what went before is not an answer's cause
    line_.set_peer([this](vline::line &l) { on_line(l); });
}

void link_peer::at(uint32_t when_ms, std::function<void(vline::line &)> action) {
    actions_.push_back(timed_action{when_ms, std::move(action), false});
    line_.wake_at(when_ms);  // a wait that would pass the moment stops there
}

std::vector<bytes> link_peer::transmissions() const {
    std::vector<bytes> all = transmissions_;
    bytes rest = collecting_;
    const auto &sent = line_.sent();
    // Bytes the peer has not been shown yet.
    const size_t shown = taken_total_;
    // Works on a copy, so asking midway does not end the transmission being collected.
    for (size_t i = shown; i < sent.size(); ++i) rest.push_back(sent[i].value);
    if (!rest.empty()) all.push_back(rest);
    return all;
}

void link_peer::on_line(vline::line &l) {
    for (auto &a : actions_) {
        // The signed difference holds across clock wrap: now 5 against 0xFFFFFFF0 gives 21, so the
        // action is due.
        if (!a.done && static_cast<int32_t>(l.now() - a.when_ms) >= 0) {
            a.done = true;
            a.action(l);
        }
    }
    bytes out = l.take_host_output();
    taken_total_ += out.size();
    collecting_.insert(collecting_.end(), out.begin(), out.end());
    // While RTS is up the bytes stay in collecting_, so a transmission written in pieces gets one
    // reply.
    if (collecting_.empty() || l.rts()) return;
    // The host has turned the line round: one transmission is complete.
    transmissions_.push_back(collecting_);
    collecting_.clear();
    if (next_ < script_.size()) {
        const reply &r = script_[next_++];
        if (!r.data.empty()) l.arrive_after(r.delay_ms, r.data);
    }
}

}  // namespace tvk::test
