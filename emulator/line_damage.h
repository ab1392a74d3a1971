// Byte damage on the line beyond one flipped bit per byte: several bits of
// one byte at once, bursts that damage a run of consecutive bytes, and runs
// of bytes lost together. One set per direction, each with its own seeded
// generator, so that adding damage to one direction leaves the draws of the
// other (and of the single-bit noise) as they were.
//
// These are the errors a block check by XOR can miss: two flips of the same
// bit in one frame cancel, and so does a burst whose changes XOR to zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvk::emu {

struct damage_params {
    double multibit_rate = 0.0;  // each byte: 2 to 8 of its bits flipped
    double burst_rate = 0.0;     // each byte: a burst starts here
    size_t burst_max = 8;        // a burst damages (each byte: a random nonzero change) 1..burst_max bytes
    double burst_loss_rate = 0.0;  // each byte: a run of 1..burst_max bytes from here is lost
    bool active() const { return multibit_rate > 0.0 || burst_rate > 0.0 || burst_loss_rate > 0.0; }
};

struct direction_damage {
    damage_params params;
    uint64_t rng = 0;  // generator state, set from the seed by the line
    // Applies the damage to bytes about to cross the line; returns how many
    // bytes it changed or dropped.
    size_t apply(std::vector<uint8_t> &data);
};

struct line_damage {
    uint64_t seed = 1;
    direction_damage to_host;     // what the stations send
    direction_damage to_station;  // what the host sends
    // Starts both generators from `seed` (each direction its own stream).
    void start();
};

}  // namespace tvk::emu
