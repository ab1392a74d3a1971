// The shared line: cuts the host's bytes into units, routes each to the
// station it concerns, schedules what the stations answer, adds byte noise,
// and reports every unit to the trace.
#include <cstdio>
#include <cstring>

#include "emulator/station.h"

namespace tvk::emu {

namespace {

constexpr uint8_t BROADCAST_ID[ID_LEN] = {'*', '*', '*', '*', '*', '*'};

// a before b, on the wrapping millisecond clock
bool before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// These frames carry a station ID in bytes 2 to 7 and are routed by it; other types go to the
// active station.
bool is_request(uint8_t type) { return type == 0x21 || type == 0x23 || type == 0xF2; }

}  // namespace

// Steps the state by a fixed amount and returns a mixed copy, so a given seed replays the same
// sequence of draws.
uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double unit_interval(uint64_t &state) { return static_cast<double>(splitmix64(state) >> 11) * 0x1.0p-53; }

std::string trace_event::describe() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u ", u.at_ms);
    std::string s = buf;
    if (dir == direction::host_to_station) {
        s += "host> ";
    } else {
        std::snprintf(buf, sizeof buf, "st%d> ", station);
        s += buf;
    }
    return s + u.describe();
}

// Each direction draws from its own generator, so traffic one way does not shift the noise of the
// other; the XOR makes the two seeds differ.
line_emulator::line_emulator(line_config cfg)
    : cfg_(cfg), host_decoder_(cfg.frame_gap_ms), tx_rng_(cfg.noise.seed), rx_rng_(cfg.noise.seed ^ 0x5DEECE66Dull) {
    cfg_.damage.start();
}

line_emulator::~line_emulator() = default;

size_t line_emulator::add_station(station_config cfg) {
    int index = static_cast<int>(stations_.size());
    // Held by pointer, so a station keeps its address when the vector grows; its index is its
    // position here.
    stations_.push_back(std::make_unique<station>(*this, index, std::move(cfg)));
    return stations_.size() - 1;
}

size_t line_emulator::station_count() const { return stations_.size(); }
const station_store &line_emulator::store(size_t index) const { return stations_.at(index)->store; }
station_config &line_emulator::config(size_t index) { return stations_.at(index)->cfg; }
bool line_emulator::line_dropped(size_t index) const { return stations_.at(index)->dropped; }
void line_emulator::restore_line(size_t index) { stations_.at(index)->dropped = false; }

// Reads ID_LEN bytes from id, so the caller must supply that many. With duplicate IDs the first
// station added wins.
int line_emulator::find_station(const uint8_t *id) const {
    for (size_t i = 0; i < stations_.size(); ++i)
        if (std::memcmp(stations_[i]->id.data(), id, ID_LEN) == 0) return static_cast<int>(i);
    return -1;
}

// An index of -1 leaves no station active. The station that loses the line is told, unless it has
// dropped.
void line_emulator::make_active(int index, uint32_t at_ms) {
    if (active_ >= 0 && active_ != index && !stations_[active_]->dropped) stations_[active_]->on_other_station(at_ms);
    active_ = index;
}

void line_emulator::emit(int st, uint32_t at_ms, bytes data) {
    const line_noise &n = cfg_.noise;
    if (n.tx_loss_rate > 0.0 || n.tx_corrupt_rate > 0.0) {
        bytes kept;
        for (uint8_t b : data) {
            // A lost byte is skipped before the corruption draw; a corrupted one has exactly one
            // bit flipped.
            if (n.tx_loss_rate > 0.0 && unit_interval(tx_rng_) < n.tx_loss_rate) continue;
            if (n.tx_corrupt_rate > 0.0 && unit_interval(tx_rng_) < n.tx_corrupt_rate)
                b ^= static_cast<uint8_t>(1u << (splitmix64(tx_rng_) % 8));
            kept.push_back(b);
        }
        data = std::move(kept);
    }
    cfg_.damage.to_host.apply(data);
    // An answer lost whole reaches neither the trace nor the host.
    if (data.empty()) return;
    if (trace_) {
        // A fresh decoder for each chunk, flushed at once, so a unit cut short by damage is not
        // held back and nothing carries over.
        unit_decoder d(0);
        std::vector<unit> units;
        d.feed(at_ms, data, units);
        d.flush(at_ms, units);
        for (unit &u : units) trace_(trace_event{direction::station_to_host, st, std::move(u)});
    }
    out_chunk c{at_ms, std::move(data), st};
    if (sink_)
        sink_(c);
    else
        queued_.push_back(std::move(c));
}

// Fires one timer, then searches again, because on_timer may change the deadlines. The earliest
// ripe one goes first, and each handler must clear or advance its deadline for the loop to end.
void line_emulator::fire_timers(uint32_t up_to, bool inclusive) {
    for (;;) {
        int due = -1;
        uint32_t when = 0;
        for (size_t i = 0; i < stations_.size(); ++i) {
            const station &s = *stations_[i];
            if (s.dropped || !s.deadline()) continue;
            uint32_t d = *s.deadline();
            // At up_to = 100 a deadline of 100 is ripe only when inclusive is set.
            bool ripe = inclusive ? !before(up_to, d) : before(d, up_to);
            // The strict comparison gives equal deadlines to the station added first.
            if (ripe && (due < 0 || before(d, when))) {
                due = static_cast<int>(i);
                when = d;
            }
        }
        if (due < 0) return;
        stations_[static_cast<size_t>(due)]->on_timer(when);
    }
}

std::optional<uint32_t> line_emulator::next_deadline() const {
    std::optional<uint32_t> best;
    for (const auto &s : stations_) {
        if (s->dropped || !s->deadline()) continue;
        if (!best || before(*s->deadline(), *best)) best = s->deadline();
    }
    return best;
}

void line_emulator::feed(uint32_t now_ms, const uint8_t *data, size_t count) {
    // Deadlines up to and including now come first, so a station acts on its timeout before it
    // hears the new bytes.
    fire_timers(now_ms, true);
    const line_noise &n = cfg_.noise;
    bytes heard;
    heard.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = data[i];
        if (n.rx_loss_rate > 0.0 && unit_interval(rx_rng_) < n.rx_loss_rate) continue;
        if (n.rx_corrupt_rate > 0.0 && unit_interval(rx_rng_) < n.rx_corrupt_rate)
            b ^= static_cast<uint8_t>(1u << (splitmix64(rx_rng_) % 8));
        heard.push_back(b);
    }
    cfg_.damage.to_station.apply(heard);
    units_.clear();
    host_decoder_.feed(now_ms, heard, units_);
    // Moved to a local list, so a nested feed from a trace or sink callback would not change the
    // one being walked.
    std::vector<unit> units = std::move(units_);
    units_.clear();
    for (const unit &u : units) dispatch(u);
}

std::vector<out_chunk> line_emulator::poll(uint32_t now_ms) {
    fire_timers(now_ms, true);
    std::vector<out_chunk> out = std::move(queued_);
    queued_.clear();
    return out;
}

void line_emulator::dispatch(const unit &u) {
    if (trace_) trace_(trace_event{direction::host_to_station, -1, u});
    station *active = active_ >= 0 ? stations_[static_cast<size_t>(active_)].get() : nullptr;
    // A dropped station hears nothing, though active_ still names it.
    if (active && active->dropped) active = nullptr;
    switch (u.kind) {
    case unit_kind::noise: return;
    case unit_kind::control:
        if (active) active->on_control(u.at_ms, u.control);
        return;
    case unit_kind::poll: {
        bytes id = u.poll_id();
        int idx = find_station(id.data());
        make_active(idx, u.at_ms);  // a poll for nobody still ends the last exchange
        if (idx >= 0 && !stations_[static_cast<size_t>(idx)]->dropped) stations_[static_cast<size_t>(idx)]->on_poll(u.at_ms);
        return;
    }
    case unit_kind::frame: break;
    }
    const bytes &m = u.message;
    if (!u.bcc_ok) {
        // The station taking a file asks for it again; otherwise the station
        // whose ID the damaged frame still carries.
        if (active && active->taking()) {
            active->on_bad_frame(u);
            return;
        }
        // Eight bytes are needed before the ID can be read. An unknown ID leaves the active
        // station as it is, unlike in an undamaged request.
        if (m.size() >= 2 + ID_LEN) {
            int idx = find_station(&m[2]);
            if (idx >= 0 && !stations_[static_cast<size_t>(idx)]->dropped) {
                make_active(idx, u.at_ms);
                stations_[static_cast<size_t>(idx)]->on_bad_frame(u);
            }
        }
        return;
    }
    if (is_request(u.type()) && m.size() >= 2 + ID_LEN) {
        if (u.type() == 0xF2 && std::memcmp(&m[2], BROADCAST_ID, ID_LEN) == 0) {
            // Every station disconnects; nobody answers.
            for (auto &s : stations_)
                if (!s->dropped) s->on_broadcast_disconnect(u);
            // The exchange is over for all, so later control bytes reach no station until a poll
            // or a frame picks one.
            active_ = -1;
            return;
        }
        int idx = find_station(&m[2]);
        make_active(idx, u.at_ms);
        if (idx >= 0 && !stations_[static_cast<size_t>(idx)]->dropped) stations_[static_cast<size_t>(idx)]->on_request(u);
        return;
    }
    if (active) active->on_frame(u);
}

}  // namespace tvk::emu
