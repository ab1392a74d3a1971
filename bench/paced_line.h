// A line paced at its baud rate, for the benchmarks: paced_line relays
// between the station's pseudo-terminal and one of its own that the host
// opens, passing each byte in either direction one character time after the
// one before it, as a UART shifts it out. The host's bytes are timed from
// the host's write: libpaced_outq.so, preloaded into the host, runs a
// UART's transmitter for them (paced_uart below), gives the host its output
// queue count (TIOCOUTQ, always 0 on a pseudo-terminal) and publishes each
// write's schedule in a shared file (paced_shared) for the relay, which
// passes each byte on at its due time, never before.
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

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/line_floor.h"

namespace tvk::bench {

// CLOCK_MONOTONIC in ns: the clock every time on the paced line is read on
// (the relay's, the preloaded library's, the unit log's).
inline int64_t paced_now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One character's time on the line (10 bits: 8N1), in whole ns as both
// sides count it.
inline int64_t paced_char_ns(uint32_t baud) { return 10 * 1000000000LL / baud; }

// The host's transmitter as a UART runs it: each write's bytes start once
// the write has returned and the bytes before them are out, one character
// time each; a byte is out (and off the output queue count) at the end of
// its character. The preloaded library keeps it for the host's writes, so
// the count follows the bytes' due times, not when the relay (which reads
// them from its pseudo-terminal 0.1 to 0.5 ms later, and can wake late)
// passes them on. The count is a byte higher than a 16550's while the byte
// shifts out, never lower.
struct paced_uart {
    int64_t char_ns = 0;
    int64_t line_end_ns = 0;  // when the last byte written is out

    // A write of `bytes` that returned at `returned_ns`: when its first byte starts.
    int64_t write(uint64_t bytes, int64_t returned_ns) {
        const int64_t start = line_end_ns > returned_ns ? line_end_ns : returned_ns;
        line_end_ns = start + static_cast<int64_t>(bytes) * char_ns;
        return start;
    }
    // The bytes written that are not out at `now_ns` (TIOCOUTQ).
    uint64_t queued(int64_t now_ns) const {
        return line_end_ns > now_ns ? static_cast<uint64_t>((line_end_ns - now_ns + char_ns - 1) / char_ns) : 0;
    }
    // The output thrown away at `now_ns` (tcflush): the character on the
    // wire still ends, the rest is gone.
    void flush(int64_t now_ns) {
        if (line_end_ns > now_ns) line_end_ns = now_ns + (line_end_ns - now_ns - 1) % char_ns + 1;
    }
};

// The host's latest writes to the device, published by the preloaded
// library: the bytes [begin, end) of its stream (counted as the relay reads
// them) and when the first of them starts on the wire (paced_uart::write).
struct paced_write {
    std::atomic<uint64_t> begin;
    std::atomic<uint64_t> end;
    std::atomic<int64_t> start_ns;
};
constexpr uint32_t PACED_WRITES = 64;

// The file both sides map; the relay creates it.
struct paced_shared {
    std::atomic<uint64_t> host_done;   // bytes of the host's the relay has passed on
    std::atomic<uint64_t> flush_to;    // the host discarded its output up to here (tcflush)
    std::atomic<uint64_t> units;       // units logged so far
    std::atomic<uint32_t> quiet;       // 1 while nothing is queued either way
    uint32_t baud;
    std::atomic<uint64_t> writes;      // host writes recorded in `write` so far
    paced_write write[PACED_WRITES];   // the latest, at write[n % PACED_WRITES]
};

// Publishes a write of the host's bytes [begin, end), the first starting at
// `start_ns`; one writer at a time.
inline void paced_publish_write(paced_shared &s, uint64_t begin, uint64_t end, int64_t start_ns) {
    const uint64_t k = s.writes.load(std::memory_order_relaxed);
    paced_write &w = s.write[k % PACED_WRITES];
    w.begin.store(begin, std::memory_order_relaxed);
    w.end.store(end, std::memory_order_relaxed);
    w.start_ns.store(start_ns, std::memory_order_relaxed);
    s.writes.store(k + 1, std::memory_order_release);
}

// When the host's byte number `offset` is due out (the end of its
// character), if one of the latest writes holds it; else -1.
inline int64_t paced_due_ns(const paced_shared &s, uint64_t offset, int64_t char_ns) {
    const uint64_t n = s.writes.load(std::memory_order_acquire);
    for (uint64_t i = n; i > 0 && i + PACED_WRITES > n; --i) {
        const paced_write &w = s.write[(i - 1) % PACED_WRITES];
        const uint64_t begin = w.begin.load(std::memory_order_relaxed);
        if (begin <= offset && offset < w.end.load(std::memory_order_relaxed))
            return w.start_ns.load(std::memory_order_relaxed) + static_cast<int64_t>(offset - begin + 1) * char_ns;
    }
    return -1;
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
