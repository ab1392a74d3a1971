// The byte primitives over the virtual line.
#include <gtest/gtest.h>

#include "link/link.h"
#include "tests/support/port_fixture.h"
#include "tests/support/line_access.h"
#include "tests/support/port_probe.h"

namespace tvk {
namespace {

using closed_port = test::vline_test;
using vline_test = test::vline_test;
using port_io = test::open_vline_test;
using vline::bytes;

// The out-parameters and comm_errors are filled with marks first (0x77, 0x5, 99, 0xABCD), so a
// primitive that writes through them on a closed port shows up. The byte counts are the exception:
// port_write and the exact read must set theirs to 0, so a caller who looks at the count alone
// sees nothing transferred.
TEST_F(closed_port, EveryPrimitiveGivesNotOpenAndLeavesErrorsAlone) {
    dl().port.comm_errors = 0xABCD;
    uint8_t b = 0x77;
    uint32_t bits = 0x5;
    uint32_t n = 99;
    const uint8_t data[2] = {1, 2};
    EXPECT_EQ(test::put_byte(dl(), 1), IO_NOT_OPEN);
    EXPECT_EQ(port_get_byte(dl(), &b), IO_NOT_OPEN);
    EXPECT_EQ(port_in_count(dl()), IO_NOT_OPEN);
    EXPECT_EQ(port_out_count(dl()), IO_NOT_OPEN);
    EXPECT_EQ(port_set_rts(dl(), 1), IO_NOT_OPEN);
    EXPECT_EQ(port_line_errors(dl(), &bits), IO_NOT_OPEN);
    EXPECT_EQ(port_write(dl(), data, 2, &n), IO_NOT_OPEN);
    EXPECT_EQ(n, 0u);
    // Set back to 99, or the zero left by port_write would hide a read that does not store its
    // count.
    n = 99;
    EXPECT_EQ(test::read_exactly(dl(), &b, 1, &n), IO_NOT_OPEN);
    EXPECT_EQ(n, 0u);
    // The drain gives no result to check; the status-call count and the empty sent log below show
    // that it left the line alone.
    drain_output(dl());
    EXPECT_EQ(b, 0x77);
    EXPECT_EQ(bits, 0x5u);
    EXPECT_EQ(dl().port.comm_errors, 0xABCDu);
    EXPECT_EQ(line.status_calls(), 0);
    EXPECT_TRUE(line.sent().empty());
}

// With no port the wait still uses up its full time, here 7 ms, instead of returning at once. A
// loop built on it is therefore paced even while the port is closed.
TEST_F(closed_port, WaitForInputWithoutPortLetsTheTimePass) {
    const uint32_t t0 = line.now();
    port_wait_input(dl(), 7);
    EXPECT_EQ(line.now(), t0 + 7);
}

// The sent log holds one entry per byte, not per write: three bytes and then one give four
// entries. The writes take no virtual time here, so entry 0 is stamped t0 and entry 3, after the
// sleep, t0 + 5.
TEST_F(port_io, WriteLogsBytesWithTimeAndRts) {
    uint32_t written = 99;
    // A write of no bytes succeeds even with a null pointer, and it still stores its count,
    // replacing the 99.
    EXPECT_EQ(port_write(dl(), nullptr, 0, &written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(line.sent().empty());

    ASSERT_EQ(port_set_rts(dl(), 1), RESULT_OK);
    const uint32_t t0 = line.now();
    const uint8_t data[3] = {0x10, 0x02, 0x20};
    EXPECT_EQ(port_write(dl(), data, 3, &written), 0);
    EXPECT_EQ(written, 3u);
    sleep_ms(dl(), 5);
    EXPECT_EQ(test::put_byte(dl(), 0x03), 0);
    ASSERT_EQ(line.sent().size(), 4u);
    EXPECT_EQ(line.sent_bytes(), (bytes{0x10, 0x02, 0x20, 0x03}));
    EXPECT_EQ(line.sent()[0].at_ms, t0);
    EXPECT_EQ(line.sent()[3].at_ms, t0 + 5);
    EXPECT_TRUE(line.sent()[3].rts);
}

// Two of the five bytes are taken, then the device stalls. The write gives up after exactly
// WRITE_WAIT_MS, reports the 2 that went, and purges both directions: the three input bytes that
// were waiting are lost too, so a caller cannot read them after IO_WRITE_TIMEOUT.
TEST_F(port_io, StalledWriteTimesOutAndPurgesBothQueues) {
    line.arrive_now({1, 2, 3});
    line.set_drain_ms(50);
    line.stall_writes_after(2);
    // Compared as differences, since the open has already purged the driver's queues.
    const int tx = line.purges_tx(), rx = line.purges_rx();
    const uint32_t t0 = line.now();
    const uint8_t data[5] = {9, 8, 7, 6, 5};
    uint32_t written = 0;
    EXPECT_EQ(port_write(dl(), data, 5, &written), IO_WRITE_TIMEOUT);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(line.now(), t0 + WRITE_WAIT_MS);
    EXPECT_EQ(line.purges_tx(), tx + 1);
    EXPECT_EQ(line.purges_rx(), rx + 1);
    EXPECT_EQ(port_in_count(dl()), 0);
    EXPECT_EQ(port_out_count(dl()), 0);
    EXPECT_EQ(line.sent_bytes(), (bytes{9, 8}));
}

// On an open port a result of 0 does not prove that the byte went out. The stalled 0x55 is
// dropped, not kept for later: once the stall ends, 0x56 alone reaches the line.
TEST_F(port_io, PutByteHidesTheWriteFailure) {
    line.stall_writes(true);
    EXPECT_EQ(test::put_byte(dl(), 0x55), 0);
    EXPECT_TRUE(line.sent().empty());
    line.stall_writes(false);
    EXPECT_EQ(test::put_byte(dl(), 0x56), 0);
    EXPECT_EQ(line.sent_bytes(), bytes{0x56});
}

TEST_F(port_io, ReadTakesWaitingBytesInOrder) {
    line.arrive_now({0x10, 0x06});
    EXPECT_EQ(port_in_count(dl()), 2);
    uint8_t b = 0;
    EXPECT_EQ(port_get_byte(dl(), &b), 0);
    EXPECT_EQ(b, 0x10);
    EXPECT_EQ(port_get_byte(dl(), &b), 0);
    EXPECT_EQ(b, 0x06);
    EXPECT_EQ(port_in_count(dl()), 0);
}

// Four bytes are asked for and two are there, so the read fails but still reports the 2 it got.
// The 3 is due at t0 + 300, after both reads have ended, which is why the second read returns the
// 4 that arrives 40 ms into its own wait.
TEST_F(port_io, ReadStillPendingAfterItsWaitFails) {
    line.arrive_now({1, 2});
    line.arrive_after(300, {3});
    uint8_t buf[4] = {};
    uint32_t got = 0;
    const uint32_t t0 = line.now();
    EXPECT_EQ(test::read_exactly(dl(), buf, 4, &got), IO_RESULT_FAILED);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(line.now(), t0 + WRITE_WAIT_MS);
    // A byte arriving within the wait completes the read.
    line.arrive_after(40, {4});
    EXPECT_EQ(test::read_exactly(dl(), buf, 1, &got), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 4);
}

// The failed read returns just IO_RESULT_FAILED; the cause has to be fetched with
// port_line_errors, and one fetch uses it up. No input is lost: the next read delivers the 0x10.
TEST_F(port_io, FailingReadRaisesItsLineErrorsOnce) {
    line.arrive_now({0x10, 0x02});
    line.fail_reads(1, LINE_PARITY | LINE_FRAMING);
    ASSERT_EQ(port_in_count(dl()), 2);  // fetches, and so clears, the flags before the read
    uint8_t b = 0;
    EXPECT_EQ(port_get_byte(dl(), &b), IO_RESULT_FAILED);
    uint32_t bits = 0;
    EXPECT_EQ(port_line_errors(dl(), &bits), static_cast<int32_t>(LINE_PARITY | LINE_FRAMING));
    EXPECT_EQ(bits, LINE_PARITY | LINE_FRAMING);
    bits = 0;
    EXPECT_EQ(port_line_errors(dl(), &bits), 0) << "the first query cleared the flags";
    EXPECT_EQ(port_get_byte(dl(), &b), 0) << "the failed read took no byte";
    EXPECT_EQ(b, 0x10);
}

// The mask is added to, not replaced: it goes in with LINE_OVERRUN and comes out with LINE_TXFULL
// as well, and the result is the same combined value. To see the new flags alone, pass it in as
// zero.
TEST_F(port_io, LineErrorBitsAddToTheMask) {
    line.raise_errors(LINE_TXFULL);
    uint32_t bits = LINE_OVERRUN;
    EXPECT_EQ(port_line_errors(dl(), &bits), static_cast<int32_t>(LINE_OVERRUN | LINE_TXFULL));
    line.raise_errors(LINE_PARITY);
    EXPECT_EQ(port_in_count(dl()), 0);  // a queue count also fetches and clears the flags
    // Flags fetched by a count end up here, and the next port_line_errors no longer reports them,
    // so code that counts first has to look at comm_errors. The LINE_TXFULL of the earlier query
    // is not among them.
    EXPECT_EQ(dl().port.comm_errors, LINE_PARITY);
    bits = 0;
    EXPECT_EQ(port_line_errors(dl(), &bits), 0);
}

// Asking for the output count has a side effect: it clears a break, but not when the queue is
// empty. The drain time keeps both bytes queued for the middle count; after 40 ms they have left,
// and the last count adds no further clear.
TEST_F(port_io, OutCountClearsBreakOnlyWithBytesQueued) {
    EXPECT_EQ(port_out_count(dl()), 0);
    EXPECT_EQ(line.break_clears(), 0);
    line.set_drain_ms(40);
    ASSERT_EQ(test::put_byte(dl(), 1), 0);
    ASSERT_EQ(test::put_byte(dl(), 2), 0);
    EXPECT_EQ(port_out_count(dl()), 2);
    EXPECT_EQ(line.break_clears(), 1);
    line.advance(40);
    EXPECT_EQ(port_out_count(dl()), 0);
    EXPECT_EQ(line.break_clears(), 1);
}

// The drain ends at the moment the queue empties, 37 ms here, neither earlier nor rounded up to a
// polling step.
TEST_F(port_io, DrainOutputReturnsWhenTheQueueEmpties) {
    line.set_drain_ms(37);
    const uint32_t t0 = line.now();
    ASSERT_EQ(test::put_byte(dl(), 1), 0);
    drain_output(dl());
    EXPECT_EQ(line.now(), t0 + 37);
    EXPECT_EQ(port_out_count(dl()), 0);
}

// The first wait runs out at t0 + 10 with nothing there. The second could last until t0 + 110 but
// ends at t0 + 23, when the byte comes. The third finds that byte still unread and takes no time.
TEST_F(port_io, WaitInputStopsExactlyAtTheArrival) {
    const uint32_t t0 = line.now();
    line.arrive(t0 + 23, {0x10});
    port_wait_input(dl(), 10);
    EXPECT_EQ(line.now(), t0 + 10);
    EXPECT_EQ(port_in_count(dl()), 0);
    port_wait_input(dl(), 100);
    EXPECT_EQ(line.now(), t0 + 23);
    EXPECT_EQ(port_in_count(dl()), 1);
    port_wait_input(dl(), 100);
    EXPECT_EQ(line.now(), t0 + 23) << "input waiting: no wait at all";
}

TEST_F(port_io, RtsSwitchesAreLogged) {
    const uint32_t t0 = line.now();
    EXPECT_EQ(port_set_rts(dl(), 1), RESULT_OK);
    sleep_ms(dl(), 30);
    EXPECT_EQ(port_set_rts(dl(), 0), RESULT_OK);
    // Read from the end, so that switches logged before this test's own two do not matter.
    ASSERT_GE(line.rts_log().size(), 2u);
    const auto &log = line.rts_log();
    EXPECT_TRUE(log[log.size() - 2].on);
    EXPECT_EQ(log[log.size() - 2].at_ms, t0);
    EXPECT_FALSE(log.back().on);
    EXPECT_EQ(log.back().at_ms, t0 + 30);
    EXPECT_EQ(tick_ms(dl()), t0 + 30);
}

// The peer runs as part of the host's write, so its reply is already scheduled when put_byte
// returns. It is due 15 ms later, though: the count right after the write is still 0, and the wait
// ends at t0 + 15.
TEST_F(port_io, PeerAnswersEachWriteAndTimedReplies) {
    line.set_peer([](vline::line &l) {
        const bytes got = l.take_host_output();
        if (!got.empty() && got.back() == 0x05) l.arrive_after(15, {0x10, 0x06});
    });
    const uint32_t t0 = line.now();
    ASSERT_EQ(test::put_byte(dl(), 0x05), 0);
    EXPECT_EQ(port_in_count(dl()), 0);
    port_wait_input(dl(), 1000);
    EXPECT_EQ(line.now(), t0 + 15);
    EXPECT_EQ(port_in_count(dl()), 2);
}

// The byte is due at 0xFFFFFFF0 + 0x20, which wraps to 0x10, and the end of the 100 ms wait wraps
// to 0x54. Ticks therefore have to be compared by their difference; comparing the plain values
// would take both times for long past.
TEST_F(port_io, ClockWrapsWithoutLosingArrivals) {
    line.set_now(0xFFFFFFF0u);
    line.arrive_after(0x20, {7});
    port_wait_input(dl(), 100);
    EXPECT_EQ(line.now(), 0x10u);
    EXPECT_EQ(port_in_count(dl()), 1);
}

// ---- The input buffer -------------------------------------------------------

TEST_F(port_io, WaitingBytesComeInOneReadAndHeldOnesWithoutAskingTheDevice) {
    bytes frame(300);
    // A factor of 7 makes the values repeat only after 256 bytes, so a lost, doubled or swapped
    // byte changes the result.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
    line.arrive_now(frame);
    const int status_before = line.status_calls();
    bytes got;
    // The first count asks the device and finds 300; the first get then fetches all 300 into the
    // port's buffer. Later counts and gets are served from there, and the device is asked again
    // only when the buffer is empty.
    while (port_in_count(dl()) > 0) {
        uint8_t b = 0;
        ASSERT_EQ(port_get_byte(dl(), &b), 0);
        got.push_back(b);
    }
    EXPECT_EQ(got, frame);
    EXPECT_EQ(line.read_requests(), (std::vector<uint32_t>{300})) << "one read for the whole frame";
    // One count before the read, one that finds the queue empty at the end.
    EXPECT_EQ(line.status_calls() - status_before, 2);
}

TEST_F(port_io, AFrameSplitAcrossReadsComesOutWholeAndInOrder) {
    const uint32_t t0 = line.now();
    line.arrive(t0, {0x10, 0x02, 0x20});
    line.arrive(t0 + 6, {0x41, 0x10, 0x03, 0x52});
    bytes got;
    while (got.size() < 7) {
        // Counting before each get matters: a get on an empty queue would issue a read of its own,
        // which waits and would add an entry to read_requests.
        if (port_in_count(dl()) <= 0) {
            port_wait_input(dl(), 50);
            continue;
        }
        uint8_t b = 0;
        ASSERT_EQ(port_get_byte(dl(), &b), 0);
        got.push_back(b);
        if (got.size() == 2) line.arrive_now({});  // nothing new: the held byte still comes next
    }
    EXPECT_EQ(got, (bytes{0x10, 0x02, 0x20, 0x41, 0x10, 0x03, 0x52}));
    EXPECT_EQ(line.now(), t0 + 6);
    EXPECT_EQ(line.read_requests(), (std::vector<uint32_t>{3, 4}));
}

// The count covers bytes held in the port's buffer as well as those in the driver's queue, so an
// input purge has to empty both. The failing read after it, which waits its full time, confirms
// that neither has anything left.
TEST_F(port_io, PurgeOfTheInputDropsWhatTheBufferHolds) {
    line.arrive_now({1, 2, 3, 4});
    ASSERT_EQ(port_in_count(dl()), 4);
    uint8_t b = 0;
    ASSERT_EQ(port_get_byte(dl(), &b), 0);
    ASSERT_EQ(port_in_count(dl()), 3) << "held in the buffer";
    // The second argument selects the output, the third the input.
    port_purge(dl(), true, false);
    EXPECT_EQ(port_in_count(dl()), 3) << "an output purge keeps the input";
    port_purge(dl(), false, true);
    EXPECT_EQ(port_in_count(dl()), 0);
    const uint32_t t0 = line.now();
    EXPECT_EQ(port_get_byte(dl(), &b), IO_RESULT_FAILED) << "nothing left to read";
    EXPECT_EQ(line.now(), t0 + WRITE_WAIT_MS);
    line.arrive_now({9});
    EXPECT_EQ(port_get_byte(dl(), &b), 0);
    EXPECT_EQ(b, 9);
}

TEST_F(port_io, HeldBytesEndTheWaitAtOnceAndCountAsInput) {
    line.arrive_now({5, 6});
    ASSERT_EQ(port_in_count(dl()), 2);
    uint8_t b = 0;
    ASSERT_EQ(port_get_byte(dl(), &b), 0);
    const uint32_t t0 = line.now();
    port_wait_input(dl(), 100);
    EXPECT_EQ(line.now(), t0) << "a byte is held: no wait";
    uint8_t buf[2] = {};
    uint32_t got = 0;
    // The 6 is held in the buffer while the 7 is still in the driver's queue, so one read has to
    // join the two sources without changing their order.
    line.arrive_now({7});
    EXPECT_EQ(test::read_exactly(dl(), buf, 2, &got), 0);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(buf[0], 6) << "the held byte first";
    EXPECT_EQ(buf[1], 7);
}

// Two bytes are still held when the port closes. If they outlived the reopening, they would be
// read as the first input of the new connection.
TEST_F(port_io, CloseAndOpenStartWithAnEmptyBuffer) {
    line.arrive_now({1, 2, 3});
    ASSERT_EQ(port_in_count(dl()), 3);
    uint8_t b = 0;
    ASSERT_EQ(port_get_byte(dl(), &b), 0);
    ASSERT_EQ(tvk_close(), 0);
    ASSERT_EQ(open_port(), 0);  // the open purges the driver's queues
    EXPECT_EQ(port_in_count(dl()), 0);
}

// ---- Writes within their bound ------------------------------------------------

struct write_case {
    // Copied unchanged into the fields of the same names in tvk_comprm.
    int32_t baud_index, data_bits_index, parity, stop_bits;
};

TEST_F(vline_test, EveryWriteRequestLeavesTheLineWithinItsBound) {
    // Requests complete only when their bytes have left: a frame of the
    // largest size goes out in pieces, none outlasting the bound, at every
    // speed and character format.
    const write_case cases[] = {{0, 0, 0, 1}, {0, 1, 2, 2}, {0, 0, 1, 2}, {1, 0, 0, 1},
                                {2, 1, 1, 1}, {3, 0, 0, 1}, {4, 0, 2, 2}, {4, 0, 0, 1}};
    bytes frame(4200);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    for (const write_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "baud index " << c.baud_index << ", format " << c.data_bits_index
                                        << c.parity << c.stop_bits);
        line.set_writes_wait_for_line(true);
        tvk_comprm s = test::default_settings();
        s.baud_index = c.baud_index;
        s.data_bits_index = c.data_bits_index;
        s.parity = c.parity;
        s.stop_bits = c.stop_bits;
        ASSERT_EQ(open_port(s), 0);
        // Leaves this row's frame alone in the log for the comparison with sent_bytes.
        line.clear_sent();
        uint32_t written = 0;
        const size_t requests_before = line.write_requests().size();
        EXPECT_EQ(port_write(dl(), frame.data(), static_cast<uint32_t>(frame.size()), &written), 0);
        EXPECT_EQ(written, frame.size());
        EXPECT_EQ(line.sent_bytes(), frame);
        EXPECT_LE(line.longest_write_ms(), WRITE_WAIT_MS);
        // As few requests as that allows: each takes at least a third of the bound.
        const uint32_t baud = dl().port.record.line.baud_rate;
        // The frame's time on the line: at 9600 bit/s and 10 bits per character, 4200 * 10 * 1000
        // / 9600 = 4375 ms.
        const uint64_t frame_ms = frame.size() * bits_per_character(dl().port.record.line) * 1000ull / baud;
        // The extra one allows for a last piece shorter than the others.
        EXPECT_LE(line.write_requests().size() - requests_before, frame_ms / (WRITE_WAIT_MS / 3) + 1);
        ASSERT_EQ(tvk_close(), 0);
    }
}

TEST_F(vline_test, APortThatTakesAPieceAtOnceGetsFramesWholeUntilOneTakesItsLineTime) {
    // A device whose requests could wait for the line (Win32) but that takes
    // the bytes at once: the first piece tells, the rest of the frame and
    // the frames after it go in one request each.
    line.set_writes_wait_for_line(true);
    line.set_writes_taken_at_once(true);
    tvk_comprm s = test::default_settings();  // 9600 bit/s
    ASSERT_EQ(open_port(s), 0);
    // Taken after the open, because the piece size is worked out from the line settings in the
    // open port's record.
    const uint32_t piece = write_piece_bytes(dl().port.record.line);
    bytes frame(4200);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 3);
    uint32_t written = 0;
    size_t before = line.write_requests().size();
    ASSERT_EQ(port_write(dl(), frame.data(), 4200, &written), 0);
    EXPECT_EQ(std::vector<uint32_t>(line.write_requests().begin() + before, line.write_requests().end()),
              (std::vector<uint32_t>{piece, 4200 - piece}));
    before = line.write_requests().size();
    ASSERT_EQ(port_write(dl(), frame.data(), 4200, &written), 0);
    EXPECT_EQ(line.write_requests().size() - before, 1u) << "the next frame whole";
    // The device now completes requests at the line's pace: a whole frame
    // that still fits the bound shows it, and the frames after it go in
    // pieces again, each within the bound.
    line.set_writes_taken_at_once(false);
    // Longer than one piece, so leaving in a single request proves that the port was still sending
    // frames whole.
    const uint32_t short_frame = piece + piece / 2;  // 75 ms at 9600
    before = line.write_requests().size();
    ASSERT_EQ(port_write(dl(), frame.data(), short_frame, &written), 0);
    EXPECT_EQ(line.write_requests().size() - before, 1u);
    before = line.write_requests().size();
    ASSERT_EQ(port_write(dl(), frame.data(), 4200, &written), 0);
    EXPECT_EQ(written, 4200u);
    // Sending whole would give 1 request, and a first piece followed by the rest would give 2;
    // more than 2 means that the frame was cut up throughout.
    EXPECT_GT(line.write_requests().size() - before, 2u);
    EXPECT_LE(line.longest_write_ms(), WRITE_WAIT_MS);
    EXPECT_EQ(line.sent_bytes().size(), 4200u * 3 + short_frame);
}

// The first write teaches the port that requests are taken at once. That knowledge must end with
// the close: if it were kept, the first request after reopening would be the full 4200 bytes,
// which could outlast the bound on a slower device.
TEST_F(vline_test, ReopeningTheLineStartsWithPiecesAgain) {
    line.set_writes_wait_for_line(true);
    line.set_writes_taken_at_once(true);
    ASSERT_EQ(open_port(), 0);
    const uint32_t piece = write_piece_bytes(dl().port.record.line);
    bytes frame(4200, 0x55);
    uint32_t written = 0;
    ASSERT_EQ(port_write(dl(), frame.data(), 4200, &written), 0);
    ASSERT_EQ(tvk_close(), 0);
    ASSERT_EQ(open_port(), 0);
    const size_t before = line.write_requests().size();
    ASSERT_EQ(port_write(dl(), frame.data(), 4200, &written), 0);
    ASSERT_GE(line.write_requests().size() - before, 1u);
    EXPECT_EQ(line.write_requests()[before], piece) << "another device may be behind the name now";
}

// Without set_writes_wait_for_line, a request does not last as long as its bytes take to leave, so
// there is nothing to cut up and even the first frame goes whole.
TEST_F(port_io, ALineThatBuffersTakesTheFrameInOneRequest) {
    bytes frame(4200, 0x55);
    uint32_t written = 0;
    const size_t before = line.write_requests().size();
    EXPECT_EQ(port_write(dl(), frame.data(), static_cast<uint32_t>(frame.size()), &written), 0);
    EXPECT_EQ(line.write_requests().size() - before, 1u);
}

// The two unread bytes sit in the port's own buffer, where a purge of the driver's queues does not
// reach them. The timeout has to drop them as well, and with a single purge in each direction.
TEST_F(port_io, WriteTimeoutDropsTheHeldInputToo) {
    line.arrive_now({1, 2, 3});
    ASSERT_EQ(port_in_count(dl()), 3);
    uint8_t b = 0;
    ASSERT_EQ(port_get_byte(dl(), &b), 0);  // two bytes held
    line.stall_writes(true);
    const int tx = line.purges_tx(), rx = line.purges_rx();
    uint32_t written = 0;
    const uint8_t data[2] = {4, 5};
    EXPECT_EQ(port_write(dl(), data, 2, &written), IO_WRITE_TIMEOUT);
    EXPECT_EQ(line.purges_tx(), tx + 1) << "purged once";
    EXPECT_EQ(line.purges_rx(), rx + 1);
    EXPECT_EQ(port_in_count(dl()), 0);
    EXPECT_EQ(port_out_count(dl()), 0);
}

// ---- A line that is gone ----------------------------------------------------

TEST_F(port_io, AHungUpLineFailsAtOnceUntilTheClose) {
    line.arrive_now({1, 2});
    EXPECT_FALSE(port_line_gone(dl()));
    line.hang_up();
    EXPECT_TRUE(port_line_gone(dl()));
    // The clock is checked against this moment again after the drain, so the get and the write
    // must not have waited either. The write gives IO_FAILED, not IO_WRITE_TIMEOUT, which lets a
    // caller tell a lost line from a slow one.
    const uint32_t t0 = line.now();
    port_wait_input(dl(), 1000);
    EXPECT_EQ(line.now(), t0) << "no wait on a line that is gone";
    uint8_t b = 0;
    EXPECT_NE(port_get_byte(dl(), &b), 0);
    uint32_t written = 0;
    EXPECT_EQ(port_write(dl(), &b, 1, &written), IO_FAILED);
    EXPECT_EQ(written, 0u);
    line.set_drain_ms(500);
    drain_output(dl());
    EXPECT_EQ(line.now(), t0) << "no drain on a line that is gone";
    ASSERT_EQ(tvk_close(), 0);
    EXPECT_FALSE(port_line_gone(dl())) << "closed: nothing open to be gone";
    ASSERT_EQ(open_port(), 0);
    EXPECT_FALSE(port_line_gone(dl()));
}

TEST_F(port_io, AByteAfterTheDeadlineIsNotTakenForTheFrame) {
    // A reply to a poll starts in time but ends after its deadline: the
    // receiver gives up at the deadline; the late bytes stay in the queue,
    // none of them read into the frame.
    link_reset(dl());
    lk().link_state = ST_POLL;
    const uint32_t t0 = line.now();
    const uint32_t wait = dl().port.record.poll_timeout_ms;
    line.arrive(t0 + 10, {0x10, 0x02, 0x00, 0x21});
    // The end of the frame comes 15 ms after a deadline counted from t0, and still 5 ms after one
    // counted from the reply's first byte.
    line.arrive(t0 + 10 + wait + 5, {0x10, 0x03, 0x21});
    EXPECT_EQ(receive_event(dl()), EV_TIMEOUT) << "the late end was taken for the frame's";
    // A count of 3 also shows that the late bytes had arrived by now, so the receiver's own
    // deadline kept them out of the frame.
    EXPECT_EQ(port_in_count(dl()), 3) << "the late bytes are still queued, none read into the frame";
    link_reset(dl());
}

}  // namespace
}  // namespace tvk
