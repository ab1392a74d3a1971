// The station emulator on the virtual line with a hand on everything it
// sends: each chunk may be changed, delayed, repeated or dropped before it
// reaches the host, and raw bytes may be added in answer to any unit of the
// host. For hostile-station tests and the exchange fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "emulator/line_emulator.h"
#include "tests/support/virtual_line.h"

namespace tvk::test {

class mutating_peer {
public:
    // What a chunk becomes: pieces that arrive `delay_ms` after the chunk's time.
    struct arrival {
        uint32_t delay_ms;
        emu::bytes data;
    };
    using mutator = std::function<std::vector<arrival>(const emu::out_chunk &)>;
    // Raw bytes in answer to a unit of the host (empty: nothing), arriving
    // `raw_delay_ms` after it.
    using raw_rule = std::function<emu::bytes(const emu::unit &)>;

    mutating_peer(vline::line &ln, emu::line_emulator &emu) : line_(ln), emu_(emu) {
        emu_.set_trace([this](const emu::trace_event &e) {
            if (e.dir != emu::direction::host_to_station) return;
            ++host_units;
            if (!raw) return;
            emu::bytes b = raw(e.u);
            if (!b.empty()) line_.arrive(e.u.at_ms + raw_delay_ms, b);
        });
        line_.set_peer([this](vline::line &l) { turn(l); });
    }
    ~mutating_peer() {
        line_.set_peer(nullptr);
        emu_.set_trace(nullptr);
    }
    mutating_peer(const mutating_peer &) = delete;
    mutating_peer &operator=(const mutating_peer &) = delete;

    mutator mutate;          // none: every chunk as it is
    raw_rule raw;            // none: no raw bytes
    uint32_t raw_delay_ms = 5;
    size_t host_units = 0;   // units of the host the stations heard
    // Runs before every turn (a check of the clock, for instance).
    std::function<void(vline::line &)> before_turn;

    // One turn: the host's bytes to the stations, their answers (through
    // `mutate`) onto the line, their next timer as a wake-up of the clock.
    void turn(vline::line &ln) {
        if (before_turn) before_turn(ln);
        const uint32_t now = ln.now();
        emu_.feed(now, ln.take_host_output());
        for (const emu::out_chunk &c : emu_.poll(now)) {
            if (!mutate) {
                ln.arrive(c.at_ms, c.data);
                continue;
            }
            for (const arrival &a : mutate(c)) ln.arrive(c.at_ms + a.delay_ms, a.data);
        }
        const std::optional<uint32_t> d = emu_.next_deadline();
        if (d && d != wake_ && static_cast<int32_t>(*d - now) > 0) {
            ln.wake_at(*d);
            wake_ = d;
        }
    }

private:
    vline::line &line_;
    emu::line_emulator &emu_;
    std::optional<uint32_t> wake_;
};

}  // namespace tvk::test
