// The paced bench line's transmitter for the host's bytes (bench/paced_line.h):
// the output queue count the preloaded library gives the host and the due
// times the relay passes the bytes on at. Both must agree with a UART that
// starts on a write's bytes when the write returns and sends them one
// character after another: a count lower than that UART's, or a due time
// before it, would make the host look faster than a real line lets it be.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bench/paced_line.h"

namespace tvk::test {
namespace {

using bench::paced_uart;

constexpr int64_t CHAR_NS = 86805;  // 115200 baud, 8N1, as paced_char_ns gives it

struct host_write {
    uint64_t bytes;
    int64_t returned_ns;
};

// Every byte's end of character, worked out one byte at a time.
std::vector<int64_t> byte_ends(const std::vector<host_write> &writes) {
    std::vector<int64_t> ends;
    for (const host_write &w : writes) {
        int64_t t = !ends.empty() && ends.back() > w.returned_ns ? ends.back() : w.returned_ns;
        for (uint64_t i = 0; i < w.bytes; ++i) ends.push_back(t += CHAR_NS);
    }
    return ends;
}

uint64_t not_out(const std::vector<int64_t> &ends, int64_t now) {
    uint64_t n = 0;
    for (int64_t e : ends) n += e > now ? 1 : 0;
    return n;
}

TEST(PacedUart, CharacterTimeIsTheBaudsTenBits) {
    EXPECT_EQ(bench::paced_char_ns(115200), CHAR_NS);
    EXPECT_EQ(bench::paced_char_ns(9600), 1041666);
}

// The count at every moment around the bytes' ends is the bytes whose
// character has not ended: a byte counts up to its last bit, not a
// nanosecond less.
TEST(PacedUart, CountIsTheBytesNotOutAtEveryMoment) {
    const struct {
        const char *what;
        std::vector<host_write> writes;
    } cases[] = {
        {"one write", {{2, 1000}}},
        {"a block", {{300, 5000}}},
        {"a write while the one before is on the wire", {{10, 0}, {5, 3 * CHAR_NS}}},
        {"a write after the line ran empty", {{3, 0}, {4, 10 * CHAR_NS + 17}}},
        {"a write returning as the last byte ends", {{3, 0}, {2, 3 * CHAR_NS}}},
        {"many small writes", {{1, 0}, {1, 10}, {1, 20}, {2, 5 * CHAR_NS}, {1, 9 * CHAR_NS}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int64_t> ends = byte_ends(c.writes);
        paced_uart uart{CHAR_NS};
        size_t next = 0;
        for (int64_t now = 0; now <= ends.back() + 2 * CHAR_NS; now += 997) {
            while (next < c.writes.size() && c.writes[next].returned_ns <= now) {
                uart.write(c.writes[next].bytes, c.writes[next].returned_ns);
                ++next;
            }
            uint64_t written_bytes = 0;
            for (size_t i = 0; i < next; ++i) written_bytes += c.writes[i].bytes;
            std::vector<int64_t> sent(ends.begin(), ends.begin() + static_cast<long>(written_bytes));
            ASSERT_EQ(uart.queued(now), not_out(sent, now)) << "at " << now << " ns";
        }
        // Exactly at a byte's end it is out; a nanosecond before it is not.
        EXPECT_EQ(uart.queued(ends.back()), 0u);
        EXPECT_EQ(uart.queued(ends.back() - 1), 1u);
    }
}

// A flush throws the queue away; the character on the wire still ends, and
// the next write starts after it.
TEST(PacedUart, FlushKeepsTheCharacterOnTheWire) {
    paced_uart uart{CHAR_NS};
    EXPECT_EQ(uart.write(100, 0), 0);
    const int64_t at = 10 * CHAR_NS + 500;  // 500 ns into the 11th character
    uart.flush(at);
    EXPECT_EQ(uart.queued(at), 1u);
    EXPECT_EQ(uart.queued(11 * CHAR_NS - 1), 1u);
    EXPECT_EQ(uart.queued(11 * CHAR_NS), 0u);
    EXPECT_EQ(uart.write(1, at + 1000), 11 * CHAR_NS);
    // On an empty line a flush changes nothing.
    paced_uart idle{CHAR_NS};
    idle.write(1, 0);
    idle.flush(5 * CHAR_NS);
    EXPECT_EQ(idle.write(1, 5 * CHAR_NS), 5 * CHAR_NS);
}

// The relay's due time for every byte, from the writes the preloaded
// library published, is the byte's end of character; a byte of a write the
// ring no longer holds has none (the relay then times it from its read).
TEST(PacedUart, PublishedWritesGiveEachBytesDueTime) {
    auto shared = std::make_unique<bench::paced_shared>();
    std::vector<host_write> writes;
    for (uint32_t i = 0; i < bench::PACED_WRITES + 10; ++i)
        writes.push_back({1 + i % 7, static_cast<int64_t>(i) * 3 * CHAR_NS + (i % 3) * 1000});
    const std::vector<int64_t> ends = byte_ends(writes);
    paced_uart uart{CHAR_NS};
    uint64_t written = 0;
    std::vector<uint64_t> begins;
    for (const host_write &w : writes) {
        begins.push_back(written);
        bench::paced_publish_write(*shared, written, written + w.bytes, uart.write(w.bytes, w.returned_ns));
        written += w.bytes;
    }
    const uint64_t kept_from = begins[writes.size() - bench::PACED_WRITES];
    for (uint64_t offset = 0; offset < written; ++offset) {
        const int64_t due = bench::paced_due_ns(*shared, offset, CHAR_NS);
        if (offset < kept_from)
            EXPECT_EQ(due, -1) << "byte " << offset;
        else
            EXPECT_EQ(due, ends[offset]) << "byte " << offset;
    }
    EXPECT_EQ(bench::paced_due_ns(*shared, written, CHAR_NS), -1);
}

}  // namespace
}  // namespace tvk::test
