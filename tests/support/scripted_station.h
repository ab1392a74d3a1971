// A scripted station for the polling and disconnect tests: it cuts what the
// host puts on the virtual line into units (polls, frames, control
// sequences) and answers each one through a rule chosen by the test.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "emulator/wire.h"
#include "link/link.h"
#include "tests/support/virtual_line.h"
#include "station/station.h"
#include "tests/support/line_access.h"

namespace tvk::test {

// Reply messages as the station sends them in the poll state (sequence 0).
inline emu::bytes long_reply(uint8_t status, uint8_t kind, uint16_t file_count, uint32_t total) {
    return {0x00, 0x21, 'x', 'x', 'x', 'x', 'x', 'x', status, kind,
            static_cast<uint8_t>(file_count >> 8), static_cast<uint8_t>(file_count),
            static_cast<uint8_t>(total >> 24), static_cast<uint8_t>(total >> 16),
            static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
}
inline emu::bytes short_reply(uint8_t status, uint8_t form) { return {0x00, 0x22, status, form}; }

class scripted_station {
public:
    // What to put on the line for a unit of the host (empty: stay silent).
    using rule = std::function<emu::bytes(const emu::unit &, vline::line &)>;

    explicit scripted_station(vline::line &ln) : line_(ln) {}
    ~scripted_station() { line_.set_peer(nullptr); }

    void attach() {
        line_.set_peer([this](vline::line &l) { on_line(l); });
    }

    // Polls of these IDs are answered with a framed reply message.
    void answer_poll(const std::string &id, const emu::bytes &message) { poll_replies_[id] = message; }
    void silence(const std::string &id) { poll_replies_.erase(id); }
    // Extra rule, asked for every unit before the poll replies.
    rule on_unit;
    uint32_t answer_delay_ms = 15;  // after the unit's last byte

    const std::vector<emu::unit> &units() const { return units_; }
    void clear_units() { units_.clear(); }
    std::vector<std::string> polled_ids() const {
        std::vector<std::string> ids;
        for (const auto &u : units_)
            if (u.kind == emu::unit_kind::poll) ids.push_back(emu::id_text(u.poll_id().data()));
        return ids;
    }

private:
    void on_line(vline::line &l) {
        const emu::bytes out = l.take_host_output();
        if (out.empty()) return;
        std::vector<emu::unit> fresh;
        decoder_.feed(l.now(), out, fresh);
        for (const auto &u : fresh) {
            units_.push_back(u);
            emu::bytes answer;
            if (on_unit) answer = on_unit(u, l);
            if (answer.empty() && u.kind == emu::unit_kind::poll) {
                auto it = poll_replies_.find(emu::id_text(u.poll_id().data()));
                if (it != poll_replies_.end()) answer = emu::frame_bytes(it->second);
            }
            if (!answer.empty()) l.arrive_after(answer_delay_ms, answer);
        }
    }

    vline::line &line_;
    emu::unit_decoder decoder_;
    std::vector<emu::unit> units_;
    std::map<std::string, emu::bytes> poll_replies_;
};

// The station side of the library back to its load values: empty ID table,
// idle link, the record pool present and the result list empty.
inline void reset_station_state() {
    station_reset(dl());
    link_reset(dl());
    cinf_pool_create(dl());  // the static test program has no load entry of its own
}

}  // namespace tvk::test
