#include "emulator/virtual_line_peer.h"

namespace tvk::emu {

virtual_line_peer::virtual_line_peer(vline::line &ln, line_emulator &emu) : line_(ln), emu_(emu) {
    line_.set_peer([this](vline::line &l) { run(l); });
}

virtual_line_peer::~virtual_line_peer() { line_.set_peer(nullptr); }

void virtual_line_peer::run(vline::line &ln) {
    uint32_t now = ln.now();
    emu_.feed(now, ln.take_host_output());
    for (const out_chunk &c : emu_.poll(now)) {
        if (on_chunk) on_chunk(c);
        ln.arrive(c.at_ms, c.data);
    }
    // The clock jumps from arrival to arrival: a station timer needs its own stop.
    std::optional<uint32_t> d = emu_.next_deadline();
    if (d && d != wake_ && static_cast<int32_t>(*d - now) > 0) {
        ln.wake_at(*d);
        wake_ = d;
    }
    if (after_turn) after_turn(ln);
}

}  // namespace tvk::emu
