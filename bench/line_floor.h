// The analytic minimum of an exchange: the time its waits take when the line
// itself costs nothing (a pseudo-terminal moves 2 KB in microseconds) and
// the host adds nothing of its own. Every wait comes from the protocol:
//
//   LEAD = 30 ms   RTS raised this long before the host's first byte; the
//                  receiver also ends every receive call with it, because
//                  the host answers next
//   TAIL = 20 ms   after a frame or control sequence, the output queue is
//                  drained, then RTS stays up 20 ms before it drops
//   POLL_TAIL = 10 ms   the same after a poll
//   BLOCK = 30 ms  a file send waits this long before each data block
//   d              the station's answer delay after the host's last byte
//
// The station starts its answer d after the host's last byte, while the host
// still sits out its tail, so the host takes the answer after
// W = max(TAIL, d) (Wp = max(POLL_TAIL, d) after a poll) and answers LEAD
// later. One step, host byte to host byte, therefore costs W + LEAD, and
// W + LEAD + BLOCK when the host's answer is a data block. With n data
// blocks:
//
//   poll, k answering stations   k * (LEAD + Wp + LEAD + TAIL)
//                                (poll, reply, ACK and its tail; the next
//                                poll starts with its own LEAD)
//   poll, k silent stations      k * (LEAD + POLL_TAIL + T + LEAD)
//                                (T the poll timeout; nothing is answered)
//   receive of one file          LEAD + (n + 2) * (W + LEAD)
//                                (request; header, n blocks, closing EOT:
//                                each taken after W, answered after LEAD)
//   send of one file             LEAD + 2 * (W + LEAD) + n * (W + LEAD + BLOCK) + TAIL
//                                (request and header each acknowledged, n
//                                acknowledged blocks, the closing EOT's tail)
//
// With d = 5 ms: 90 ms per answering station, 100 ms per silent one at
// T = 30 ms, 50 ms per block received, 80 ms per block sent.
#pragma once

#include <algorithm>

namespace tvk::bench {

inline constexpr double LEAD_MS = 30.0;
inline constexpr double TAIL_MS = 20.0;
inline constexpr double POLL_TAIL_MS = 10.0;
inline constexpr double BLOCK_LEAD_MS = 30.0;

struct line_timing {
    double answer_delay_ms;  // the station's configured delay
    double poll_timeout_ms;  // the host's poll timeout
    double answer_wait() const { return std::max(TAIL_MS, answer_delay_ms); }
    double poll_answer_wait() const { return std::max(POLL_TAIL_MS, answer_delay_ms); }
};

inline double floor_poll_answering(const line_timing &t, int stations) {
    return stations * (LEAD_MS + t.poll_answer_wait() + LEAD_MS + TAIL_MS);
}

inline double floor_poll_silent(const line_timing &t, int stations) {
    return stations * (LEAD_MS + POLL_TAIL_MS + t.poll_timeout_ms + LEAD_MS);
}

inline double floor_receive(const line_timing &t, long blocks) {
    return LEAD_MS + static_cast<double>(blocks + 2) * (t.answer_wait() + LEAD_MS);
}

inline double floor_send(const line_timing &t, long blocks) {
    const double step = t.answer_wait() + LEAD_MS;
    return LEAD_MS + 2 * step + static_cast<double>(blocks) * (step + BLOCK_LEAD_MS) + TAIL_MS;
}

}  // namespace tvk::bench
