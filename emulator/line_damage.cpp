/*
 * Passes a chunk of bytes through seeded random damage: runs are lost, runs are altered, and
 * single bytes get several bits flipped. The run counters live inside one apply() call, so a run
 * ends with its chunk, while the generator state carries over to the next one. start() has to run
 * before the first apply(), or both directions draw from state 0.
 */
#include "emulator/line_damage.h"

#include <algorithm>

namespace tvk::emu {

uint64_t splitmix64(uint64_t &state);  // emulator/line.cpp
double unit_interval(uint64_t &state);

namespace {

// A zero rate stops before the generator moves, so a disabled kind of damage uses up no random
// numbers.
bool draw(uint64_t &rng, double rate) { return rate > 0.0 && unit_interval(rng) < rate; }

// A random byte value other than zero: XORed in, it always changes the byte.
uint8_t nonzero_change(uint64_t &rng) { return static_cast<uint8_t>(1 + splitmix64(rng) % 255); }

// A mask of 2..8 distinct bits.
uint8_t multibit_mask(uint64_t &rng) {
    const int bits = 2 + static_cast<int>(splitmix64(rng) % 7);
    uint8_t mask = 0;
    while (__builtin_popcount(mask) < bits) mask |= static_cast<uint8_t>(1u << (splitmix64(rng) % 8));
    return mask;
}

}  // namespace

size_t direction_damage::apply(std::vector<uint8_t> &data) {
    const damage_params &p = params;
    if (!p.active() || data.empty()) return 0;
    const size_t run_max = std::max<size_t>(p.burst_max, 1);
    std::vector<uint8_t> out;
    out.reserve(data.size());
    size_t touched = 0;
    size_t burst_left = 0, loss_left = 0;
    for (uint8_t b : data) {
        // Loss is settled first: a lost byte neither starts a burst nor uses up one in progress.
        if (loss_left == 0 && draw(rng, p.burst_loss_rate)) loss_left = 1 + splitmix64(rng) % run_max;
        if (loss_left > 0) {
            --loss_left;
            ++touched;
            continue;
        }
        if (burst_left == 0 && draw(rng, p.burst_rate)) burst_left = 1 + splitmix64(rng) % run_max;
        if (burst_left > 0) {
            --burst_left;
            b ^= nonzero_change(rng);
            ++touched;
        } else if (draw(rng, p.multibit_rate)) {
            b ^= multibit_mask(rng);
            ++touched;
        }
        out.push_back(b);
    }
    data = std::move(out);
    return touched;
}

void line_damage::start() {
    uint64_t s = seed ^ 0xD1B54A32D192ED03ull;
    to_host.rng = splitmix64(s);
    to_station.rng = splitmix64(s);
}

}  // namespace tvk::emu
