// Attaches a line_emulator to the virtual line of the host tests: the
// stations hear what the host writes, their answers arrive in the host's
// input queue at their times, and their timers wake the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "emulator/line_emulator.h"
#include "tests/support/virtual_line.h"

namespace tvk::emu {

class virtual_line_peer {
public:
    // Becomes the peer of `ln` (replacing any other) until destroyed.
    virtual_line_peer(vline::line &ln, line_emulator &emu);
    ~virtual_line_peer();
    virtual_line_peer(const virtual_line_peer &) = delete;
    virtual_line_peer &operator=(const virtual_line_peer &) = delete;

    // One turn: what the host wrote goes to the stations, due timers fire,
    // the answers are scheduled on the line. The line calls it by itself.
    void run(vline::line &ln);

    // Optional hooks of a test: each chunk a station sends, just before it
    // is scheduled on the line; and the end of every turn.
    std::function<void(const out_chunk &)> on_chunk;
    std::function<void(vline::line &)> after_turn;

private:
    vline::line &line_;
    line_emulator &emu_;
    std::optional<uint32_t> wake_;  // wake-up point already asked of the line
};

}  // namespace tvk::emu
