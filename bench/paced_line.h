// A line paced at its baud rate, for the benchmarks: paced_line relays
// between the station's pseudo-terminal and one of its own that the host
// opens, passing each byte in either direction one character time after the
// one before it, as a UART shifts it out (the host's bytes timed from the
// host's write, see paced_write). The host's output queue count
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

// The host's latest writes to the device: the count of its bytes written
// up to the end of each (as host_done counts them) and when the write
// returned (CLOCK_MONOTONIC ns). A UART starts to shift a byte out once the
// write has handed it over; the relay reads it from its pseudo-terminal some
// 0.1 to 0.5 ms later (the kernel passes a pseudo-terminal's bytes on in a
// work item, and the relay has to wake up), so it times the host's bytes
// from their write, not from its read.
struct paced_write {
    std::atomic<uint64_t> end;
    std::atomic<int64_t> ns;
};
constexpr uint32_t PACED_WRITES = 16;

// The file both sides map; the relay creates it.
struct paced_shared {
    std::atomic<uint64_t> host_done;   // bytes of the host's that have left the line
    std::atomic<uint64_t> flush_to;    // the host discarded its output up to here (tcflush)
    std::atomic<uint64_t> units;       // units logged so far
    std::atomic<uint32_t> quiet;       // 1 while nothing is queued either way
    uint32_t baud;
    std::atomic<uint64_t> writes;      // host writes recorded in `write` so far
    paced_write write[PACED_WRITES];   // the latest, at write[n % PACED_WRITES]
};

// When the host's byte number `offset` (counted as host_done counts) was
// written, if one of the latest writes holds it; else `otherwise`.
inline int64_t paced_write_ns(const paced_shared &s, uint64_t offset, int64_t otherwise) {
    const uint64_t n = s.writes.load(std::memory_order_acquire);
    int64_t found = otherwise;
    uint64_t best_end = UINT64_MAX;
    for (uint64_t i = n > PACED_WRITES ? n - PACED_WRITES : 0; i < n; ++i) {
        const paced_write &w = s.write[i % PACED_WRITES];
        const uint64_t end = w.end.load(std::memory_order_relaxed);
        if (end > offset && end < best_end) {
            best_end = end;
            found = w.ns.load(std::memory_order_relaxed);
        }
    }
    return found < otherwise ? found : otherwise;
}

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
