// A line paced at its baud rate, for the benchmarks: paced_line relays
// between the station's pseudo-terminal and one of its own that the host
// opens, passing each byte in either direction one character time after the
// one before it, as a UART shifts it out. The host's output queue count
// (TIOCOUTQ, always 0 on a pseudo-terminal) is made to drain at the same
// pace by libpaced_outq.so, preloaded into the host: it counts what the host
// writes and subtracts what the relay has put on the wire, which the relay
// publishes in a shared file (paced_shared below).
//
// The relay also logs every unit on the line (the bytes one side sent
// before the other side's turn), one text line each:
//
//   H|S <bytes> <first four bytes in hex> <end ns> <late ns>
//
// H the host, S the station; end: CLOCK_MONOTONIC when the unit's last byte
// had left; late: how much later than its due time the relay passed it on.
// line_bench replays an exchange's units against the protocol's waits to
// get the exchange's ceiling (line_ceiling below).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/line_floor.h"

namespace tvk::bench {

// The file both sides map; the relay creates it.
struct paced_shared {
    std::atomic<uint64_t> host_done;   // bytes of the host's that have left the line
    std::atomic<uint64_t> flush_to;    // the host discarded its output up to here (tcflush)
    std::atomic<uint64_t> units;       // units logged so far
    std::atomic<uint32_t> quiet;       // 1 while nothing is queued either way
    uint32_t baud;
};

struct line_unit {
    bool host = false;
    long bytes = 0;
    uint8_t head[4] = {};
    double end_ns = 0, late_ns = 0;

    // A data frame of type 0x25 (DLE STX seq type ...): a file block.
    bool data_block() const { return bytes >= 4 && head[0] == 0x10 && head[1] == 0x02 && head[3] == 0x25; }
    // The host's poll: the bare poll message, then DLE ENQ.
    bool poll() const { return host && bytes > 2 && !(head[0] == 0x10 && head[1] == 0x02); }
};

// Parses one log line; false for anything else.
inline bool parse_unit(const char *line, line_unit &u) {
    char side = 0;
    unsigned h[4] = {};
    if (std::sscanf(line, "%c %ld %2x%2x%2x%2x %lf %lf", &side, &u.bytes, &h[0], &h[1], &h[2], &h[3], &u.end_ns,
                    &u.late_ns) != 8)
        return false;
    u.host = side == 'H';
    for (int i = 0; i < 4; ++i) u.head[i] = static_cast<uint8_t>(h[i]);
    return side == 'H' || side == 'S';
}

// The shortest an exchange can take on this line: the protocol's waits and
// every unit's line time, each unit starting as soon as the protocol lets it.
// The host raises RTS LEAD before its first unit; after each of its units the
// output drains (the unit's line time) and RTS stays up TAIL (POLL_TAIL after
// a poll); the station starts its answer d after the host's last byte, so the
// host has it after max(tail, d + the answer's line time) and answers LEAD
// later, BLOCK_LEAD more before a data block it sends. An exchange that ends
// with the host's unit ends after its tail.
//
// `strict`: the station answers exactly d after the host's last byte, and
// the relay hands over its last byte on time. Otherwise the station's answer
// counts as the relay log shows it came (if later than that): what the
// station and the relay add is theirs, and the ceiling / wall time is the
// host's own share of the line.
//
// -1 when the units do not take turns (a repeat, a line fault: no ceiling to
// compare with).
inline double line_ceiling_ms(const std::vector<line_unit> &units, double char_ms, double answer_delay_ms,
                              bool strict) {
    if (units.empty() || !units.front().host) return -1;
    double t = LEAD_MS;
    for (size_t i = 0; i < units.size(); ++i) {
        const line_unit &u = units[i];
        if (i > 0 && u.host == units[i - 1].host) return -1;
        if (!u.host) continue;  // counted with the host's unit before it
        if (u.data_block()) t += BLOCK_LEAD_MS;
        t += static_cast<double>(u.bytes) * char_ms;
        const double tail = u.poll() ? POLL_TAIL_MS : TAIL_MS;
        if (i + 1 < units.size()) {
            const line_unit &s = units[i + 1];
            double answer = answer_delay_ms + static_cast<double>(s.bytes) * char_ms;
            const double came = (s.end_ns + s.late_ns - u.end_ns) / 1e6;
            if (!strict && came > answer) answer = came;
            t += (tail > answer ? tail : answer) + LEAD_MS;
        } else {
            t += tail;
        }
    }
    return t;
}

}  // namespace tvk::bench
