// The receiver alone: any bytes arriving at any times, in the poll state or a
// transfer state, from any sequence number. Every call must return a
// documented event within its deadline (the wait time after the later of its
// start and the last byte it saw, plus the 30 ms turnaround); a frame taken
// as a message must be one that the bytes hold whole with a good block check; the sequence number
// moves only with an accepted frame of a known type, and then to that
// frame's number.
#include <algorithm>
#include <set>
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"
#include "link/link.h"
#include "tests/support/line_access.h"

using namespace tvk;
using namespace tvk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    input in(data, size);
    const uint8_t mode = in.byte();
    const bool polling = mode & 1;
    const int reply_ms = 500;
    line_session ls(settings(reply_ms, 1));
    const uint32_t T = polling ? 100u : 2u * reply_ms;

    // Segments of bytes at increasing times, 10 ms steps (a tie with a
    // deadline is then exact on both sides).
    struct segment {
        uint32_t at;
        bytes data;
    };
    std::vector<segment> segs;
    uint32_t t = ls.line.now();
    const uint32_t t0 = t;
    while (!in.empty() && segs.size() < 64) {
        t += 10u * (in.byte() % 40);
        const size_t n = in.byte();
        segs.push_back({t, in.take(n == 255 ? 4300 : n)});
        if (segs.back().data.size() == 4300) {  // an oversized frame: DLE STX, filler, DLE ETX, BCC
            bytes &b = segs.back().data;
            b[0] = DLE, b[1] = STX, b[4297] = DLE, b[4298] = ETX;
            for (size_t i = 2; i < 4297; ++i)
                if (b[i] == DLE) b[i] = 0x11;
        }
    }
    for (const segment &s : segs) ls.line.arrive(s.at, s.data);
    const uint32_t last = segs.empty() ? t0 : segs.back().at;

    // Every frame the bytes hold whole with a good block check, wherever a
    // DLE STX starts one: a frame the receiver takes must be one of them.
    bytes all;
    for (const segment &sg : segs) all.insert(all.end(), sg.data.begin(), sg.data.end());
    std::set<bytes> good;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i] != DLE || all[i + 1] != STX) continue;
        bytes msg;
        uint8_t bcc = DLE ^ STX;
        for (size_t k = i + 2; k + 1 < all.size() && msg.size() <= FRAME_MAX; ++k) {
            if (all[k] != DLE) {
                msg.push_back(all[k]);
                bcc ^= all[k];
                continue;
            }
            if (all[k + 1] == DLE) {
                msg.push_back(DLE);
                ++k;  // a doubled DLE adds nothing to the check
                continue;
            }
            if (all[k + 1] == ETX && k + 2 < all.size() && (bcc ^ DLE ^ ETX) == all[k + 2] && msg.size() <= FRAME_MAX)
                good.insert(msg);
            break;
        }
    }

    const bool debug = std::getenv("TVK_FUZZ_DEBUG") != nullptr;
    if (debug) {
        for (const segment &s : segs) std::fprintf(stderr, "segment at +%u: %zu bytes\n", s.at - t0, s.data.size());
        for (const bytes &g : good) {  // NOLINT
            std::fprintf(stderr, "good frame:");
            for (uint8_t b : g) std::fprintf(stderr, " %02x", b);
            std::fprintf(stderr, "\n");
        }
    }
    lk().link_state = polling ? ST_POLL : ST_RCV_DATA;
    lk().seq_no = in.byte();
    for (int calls = 0; calls < 400; ++calls) {
        const uint32_t start = ls.line.now();
        const uint8_t seq_before = lk().seq_no;
        const uint8_t ev = receive_event(dl());
        const uint32_t end = ls.line.now();
        if (debug) {
            std::fprintf(stderr, "event %u from +%u to +%u, frame:", ev, start - t0, end - t0);
            for (uint16_t i = 0; i < lk().rx_frame.length; ++i) std::fprintf(stderr, " %02x", lk().rx_frame.data[i]);
            std::fprintf(stderr, "\n");
        }
        FUZZ_CHECK(ev < EV_COUNT && ev != EV_SPARE2 && ev != EV_SPARE3 && ev != EV_SPARE6 && ev != EV_SPARE7,
                   "a documented event");
        const uint32_t latest = static_cast<int32_t>(last - start) > 0 ? last : start;
        FUZZ_CHECK(static_cast<int32_t>(end - (latest + T + 30 + 10)) <= 0, "the call ends within its deadline");
        const bool known = ev == EV_TYPE21 || ev == EV_TYPE22 || ev == EV_TYPE24 || ev == EV_TYPE25;
        if (known) {
            FUZZ_CHECK(lk().seq_no == lk().rx_frame.data[0], "an accepted frame's number is taken over");
        } else {
            FUZZ_CHECK(lk().seq_no == seq_before, "no other event moves the sequence number");
        }
        if (known || ev == EV_OTHERTYPE || ev == EV_BADSEQ) {
            FUZZ_CHECK(lk().rx_frame.length <= FRAME_MAX, "a message fits the frame buffer");
            const bytes msg(lk().rx_frame.data, lk().rx_frame.data + lk().rx_frame.length);
            FUZZ_CHECK(good.count(msg) == 1, "a frame taken is one the line really carried whole");
        }
        if (ev == EV_TIMEOUT && static_cast<int32_t>(end - last) > 0 && ls.line.input_waiting() == 0) break;
    }
    return 0;
}
