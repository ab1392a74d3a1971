// The station emulator driven by host bytes built here: polls, disconnects,
// file receives and sends, checks of BCC and sequence, timeouts, faults, trace.
#include <gtest/gtest.h>

#include "emulator/line_emulator.h"
#include "tests/support/fault_rule.h"
#include "tests/support/host_wire.h"

namespace {

using namespace tvk::emu;
namespace hw = host_wire;
using hw::bytes;

// The timing checks expect an answer at the time of the host's write plus this many milliseconds.
// No case here sets a delay in station_config, so the value has to agree with that struct's
// default.
constexpr uint32_t DELAY = 5;

// Drives a line_emulator as the host would: writes, then collects answers.
// The one station most cases talk to.
station_config st01() {
    station_config c;
    c.id = "ST01";
    return c;
}

// Holds the emulator and a clock that moves only when host() or wait() moves it, so a case that
// lets minutes pass still runs at once. Answers come back as joined bytes; `last` keeps the chunks
// behind them for cases that check send times.
struct bench {
    line_emulator line;
    uint32_t now = 50000;
    std::vector<out_chunk> last;  // chunks of the last step
    std::vector<trace_event> trace;

    // The callback keeps a pointer to this bench, so a bench must stay where it was constructed: a
    // copy or a move would leave the emulator writing to the old object's trace.
    explicit bench(line_config c = {}) : line(c) {
        line.set_trace([this](const trace_event &e) { trace.push_back(e); });
    }
    // The index returned counts stations in the order they were added; it is what line.store(i)
    // and line_dropped(i) take, so a bench with one station uses 0.
    size_t add(station_config c) { return line.add_station(std::move(c)); }

    // The host writes `b` `gap` ms after the last step; returns the answers.
    bytes host(const bytes &b, uint32_t gap = 40) {
        // The clock moves before the write, so after the call `now` is the moment of the write and
        // an answer is stamped now + DELAY. The jump does not stop at timers on its way, unlike
        // wait(); the default gap of 40 ms is well below the 700 and 1000 ms reply timeouts used
        // here.
        now += gap;
        line.feed(now, b);
        return collect(now);
    }
    bytes collect(uint32_t t) {
        // Overwrites the chunks of the previous step. A chunk can be stamped later than t: an
        // answer to a write at 50040 is already handed over by the poll at 50040, with at_ms
        // 50045.
        last = line.poll(t);
        bytes all;
        for (const out_chunk &c : last) all.insert(all.end(), c.data.begin(), c.data.end());
        return all;
    }
    // Lets `ms` pass, firing every timer on its time.
    bytes wait(uint32_t ms) {
        uint32_t target = now + ms;
        bytes all;
        std::vector<out_chunk> chunks;
        // The deadline is read again after each collect because firing one timer can set the next:
        // with a 700 ms timeout a long wait passes an ENQ, then another ENQ, then the EOT. Polling
        // once at the target instead would lose the times at which they fell due.
        for (auto d = line.next_deadline(); d && *d <= target; d = line.next_deadline()) {
            bytes got = collect(*d);
            all.insert(all.end(), got.begin(), got.end());
            chunks.insert(chunks.end(), last.begin(), last.end());
        }
        now = target;
        // One more look at the target time itself, for output that is ready without a timer at
        // that moment. It also covers the usual wait in which no deadline falls due.
        bytes got = collect(target);
        all.insert(all.end(), got.begin(), got.end());
        chunks.insert(chunks.end(), last.begin(), last.end());
        // Each collect() replaced `last`, so the chunks gathered over the whole wait are put back;
        // a case can then read last[0].at_ms for the first thing sent during the wait.
        last = chunks;
        return all;
    }
};

// Because 7 has no common factor with 256, a run of 256 bytes holds each byte value once. With
// salt 1 the first 0x10 is at index 185 (185 * 7 + 1 = 1296 = 5 * 256 + 16), so files of a few
// hundred bytes or more exercise the doubling of 0x10 on the wire.
bytes pattern(size_t n, uint8_t salt) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);  // holds 0x10s too
    return b;
}

// Half-open range: slice(b, 2048, 3000) gives 952 bytes. It needs from <= to <= b.size(), which
// nothing checks here.
bytes slice(const bytes &b, size_t from, size_t to) {
    return bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
}

// Builds the long poll reply as the host must decode it, before framing: sequence 0, type 0x21,
// six id bytes, status, kind, two bytes of count, four of total. That makes 2 + 6 + 1 + 1 + 2 + 4
// = 16 bytes, the size the trace case expects.
bytes reply21(const std::string &id, uint8_t status, uint8_t kind, uint16_t count, uint32_t total) {
    bytes m = hw::cat(bytes{0, 0x21}, hw::id6(id));
    m.push_back(status);
    m.push_back(kind);
    hw::be(m, count, 2);
    hw::be(m, total, 4);
    return m;
}

// ---- polls --------------------------------------------------------------------

struct reply_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char *name;
    station_config cfg;
    bytes message;  // the reply as the host must read it
};

// Lets a table row start from a default configuration and change a few fields in place. The
// parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
station_config with(station_config c, void (*f)(station_config &)) {
    f(c);
    return c;
}

// The rows pin how configuration turns into reply fields. A count of -2 travels as 0xFFFE. With
// count and total left alone they come from the files: 2 files, 10 + 16 = 26 bytes. In the short
// form, kind 10 with flag20 gives 0x20 | 0x0A = 0x2A, and kind 0x1F keeps its low four bits, 0x0F.
const reply_case reply_cases[] = {
    {"long21",
     with({}, [](station_config &c) {
         c.id = "ST01";
         c.status = 3;
         c.kind = 7;
         c.file_count = -2;
         c.total_bytes = 0x01020304;
     }),
     reply21("ST01", 3, 7, 0xFFFE, 0x01020304)},
    {"long21_counts_from_files",
     with({}, [](station_config &c) {
         c.id = "ABCDEF";
         c.files = {{"A.BIN", bytes(10, 1), {}}, {"B.BIN", bytes(16, 2), {}}};
     }),
     reply21("ABCDEF", 0, 0, 2, 26)},
    {"short22_flag_kind",
     with({}, [](station_config &c) {
         c.id = "S2";
         c.form = reply_form::short22;
         c.status = 0x10;  // a DLE inside the reply
         c.kind = 10;
         c.flag20 = true;
     }),
     bytes{0, 0x22, 0x10, 0x2A}},
    {"short22_kind_low_bits",
     with({}, [](station_config &c) {
         c.id = "S3";
         c.form = reply_form::short22;
         c.kind = 0x1F;
     }),
     bytes{0, 0x22, 0x00, 0x0F}},
};

class PollReply : public ::testing::TestWithParam<reply_case> {};

// A poll reply stays open until the host acknowledges it: a NAK brings the identical frame again,
// and the ACK is what counts the poll as answered. Comparing whole frames also checks the doubling
// of a 0x10 in the status byte and the BCC.
TEST_P(PollReply, AnsweredWithExactReplyRepeatedOnNak) {
    const reply_case &rc = GetParam();
    bench b;
    b.add(rc.cfg);
    EXPECT_EQ(b.host(hw::poll(rc.cfg.id)), hw::frame(rc.message));
    ASSERT_EQ(b.last.size(), 1u);
    EXPECT_EQ(b.last[0].at_ms, b.now + DELAY);
    EXPECT_EQ(b.host(hw::NAK), hw::frame(rc.message));
    EXPECT_EQ(b.host(hw::ACK), bytes{});
    EXPECT_EQ(b.line.store(0).polls_answered, 1);
    // The exchange is over: a NAK now is not answered.
    EXPECT_EQ(b.host(hw::NAK), bytes{});
}

INSTANTIATE_TEST_SUITE_P(Forms, PollReply, ::testing::ValuesIn(reply_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ST02's reply is never acknowledged before ST01 is polled, so the last check also shows that a
// new poll is taken while another station's reply is still open. Status 9 tells ST02's reply from
// ST01's.
TEST(Poll, OnlyTheAddressedStationAnswers) {
    bench b;
    station_config a, c;
    a.id = "ST01";
    c.id = "ST02";
    c.status = 9;
    b.add(a);
    b.add(c);
    EXPECT_EQ(b.host(hw::poll("NOBODY")), bytes{});
    EXPECT_EQ(b.host(hw::poll("ST0")), bytes{});  // NUL-filled, not a prefix match
    EXPECT_EQ(b.host(hw::poll("ST02")), hw::frame(reply21("ST02", 9, 0, 0, 0)));
    // Bytes before the poll (line noise) do not hide it.
    EXPECT_EQ(b.host(hw::cat(bytes{0x55, 0x00}, hw::poll("ST01"))), hw::frame(reply21("ST01", 0, 0, 0, 0)));
}

// A poll reply differs from the frames of a file receive: the station does not ask with ENQ when
// no answer comes. After 5 s the reply has been dropped, so the late NAK gets nothing and
// polls_answered stays at 0.
TEST(Poll, UnacknowledgedReplyIsGivenUpWithoutEnq) {
    bench b;
    station_config a = st01();
    b.add(a);
    b.host(hw::poll("ST01"));
    EXPECT_EQ(b.wait(5000), bytes{});
    EXPECT_EQ(b.host(hw::NAK), bytes{});
    EXPECT_EQ(b.line.store(0).polls_answered, 0);
}

// ---- disconnect ---------------------------------------------------------------

TEST(Disconnect, AcknowledgedOnceEvenWhenRepeated) {
    // The station has to acknowledge a repeat, or a host that lost the first ACK would never
    // finish, yet must not count it again. Both counters therefore stay at 1 through the ENQ and
    // the second copy of the frame.
    bench b;
    station_config a = st01();
    b.add(a);
    EXPECT_EQ(b.host(hw::frame(hw::disconnect("ST01"))), hw::ACK);
    EXPECT_EQ(b.line.store(0).disconnects, 1);
    // The host asks again (its timeout), then re-sends the frame.
    EXPECT_EQ(b.host(hw::ENQ), hw::ACK);
    EXPECT_EQ(b.host(hw::frame(hw::disconnect("ST01"))), hw::ACK);
    EXPECT_EQ(b.line.store(0).disconnects, 1);
    EXPECT_EQ(b.line.store(0).messages.size(), 1u);
    // Someone else's disconnect is not answered.
    EXPECT_EQ(b.host(hw::frame(hw::disconnect("OTHER1"))), bytes{});
}

// A request has to open its exchange with sequence 32; the frames after it run on from 33. A
// request that already carries 33 is answered with EOT and has no effect on the counters.
TEST(Disconnect, RequestOutOfSequenceIsRefused) {
    bench b;
    station_config a = st01();
    b.add(a);
    EXPECT_EQ(b.host(hw::frame(hw::disconnect("ST01", 33))), hw::EOT);
    EXPECT_EQ(b.line.store(0).disconnects, 0);
}

// The broadcast address is six asterisks, the same bytes tvk_disconnect(1, nullptr) puts on the
// line. No station may answer it, since several would then talk at once.
TEST(Disconnect, BroadcastIsSilentAndEndsEveryExchange) {
    bench b;
    station_config a, c;
    a.id = "ST01";
    c.id = "ST02";
    b.add(a);
    b.add(c);
    // ST02 is in the middle of taking a file.
    ASSERT_EQ(b.host(hw::frame(hw::send_request("ST02", 1, 100))), hw::ACK);
    ASSERT_EQ(b.host(hw::frame(hw::header(33, "F       BIN", 100))), hw::ACK);
    ASSERT_EQ(b.host(hw::frame(hw::block(34, 0x00, bytes(50, 7)))), hw::ACK);
    // The host sends EOT ahead of a broadcast, as tvk_disconnect does in mode 1. This EOT by
    // itself already breaks off the file ST02 was taking.
    EXPECT_EQ(b.host(hw::EOT), bytes{});
    EXPECT_EQ(b.host(hw::frame(hw::disconnect("******"))), bytes{});
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(b.line.store(i).broadcast_disconnects, 1);
        EXPECT_EQ(b.line.store(i).disconnects, 0);
    }
    // The 50 bytes taken out of the announced 100 are kept as a file record, but without a last
    // block it never becomes complete, and whole_files() leaves it out.
    ASSERT_EQ(b.line.store(1).files.size(), 1u);
    EXPECT_FALSE(b.line.store(1).files[0].complete);
    EXPECT_TRUE(b.line.store(1).whole_files().empty());
    // A block after the broadcast belongs to nobody.
    EXPECT_EQ(b.host(hw::frame(hw::block(35, 0xFF, bytes(50, 7)))), bytes{});
    // The stations still answer polls.
    EXPECT_FALSE(b.host(hw::poll("ST02")).empty());
}

// ---- file receive (the station serves) -------------------------------------------

struct expect_frame {
    uint8_t seq;
    uint8_t type;
    int file;        // index in the served files
    uint8_t marker;  // blocks
    size_t from, to; // data range of the block
};

// The sequence number does not start again with the second file: header 33, blocks 34 and 35, then
// header 36 and block 37. At the default block size the 3000 bytes split into 2048 + 952.
TEST(Receive, TwoFilesWithSharedSequenceAndClosingEot) {
    bench b;
    station_config a = st01();
    bytes prog = pattern(3000, 1), text = {'h', 'e', 'l', 'l', 'o'};
    a.files = {{"PROG.MOT", prog, {}}, {"A.TXT", text, {}}};
    b.add(a);
    const bytes *data[] = {&prog, &text};
    // Header name fields: the base name filled with spaces to 8 characters, then the extension,
    // with no dot.
    const char *fields[] = {"PROG    MOT", "A       TXT"};
    constexpr expect_frame script[] = {
        {33, 0x24, 0, 0, 0, 0},      {34, 0x25, 0, 0x00, 0, 2048}, {35, 0x25, 0, 0xFF, 2048, 3000},
        {36, 0x24, 1, 0, 0, 0},      {37, 0x25, 1, 0xFF, 0, 5},
    };
    bytes answer = b.host(hw::frame(hw::receive_request("ST01")));
    for (const expect_frame &e : script) {
        SCOPED_TRACE(e.seq);
        ASSERT_EQ(b.last.size(), 1u);
        EXPECT_EQ(b.last[0].at_ms, b.now + DELAY);
        auto items = hw::split(answer);
        ASSERT_EQ(items.size(), 1u);
        ASSERT_TRUE(items[0].is_frame && items[0].bcc_ok);
        bytes expected;
        if (e.type == 0x24)
            expected = hw::header(e.seq, fields[e.file], static_cast<uint32_t>(data[e.file]->size()));
        else
            expected = hw::block(e.seq, e.marker, slice(*data[e.file], e.from, e.to));
        EXPECT_EQ(items[0].message, expected);
        // Each ACK pulls out the next frame, so the answer is checked one turn later. The ACK of
        // the fifth frame leaves nothing to send and brings the EOT tested after the loop, which
        // also completes the serving.
        answer = b.host(hw::ACK);
    }
    EXPECT_EQ(answer, hw::EOT);
    EXPECT_EQ(b.line.store(0).receives_served, 1);
    EXPECT_EQ(b.host(hw::ACK), bytes{});
}

struct split_case {
    size_t size, block_size;
    std::vector<size_t> blocks;  // data bytes of each block; the last one marked last
};

class BlockSplit : public ::testing::TestWithParam<split_case> {};

// The answer to the request, the file header, is dropped; each ACK in the loop then fetches one
// block. A block's message is sequence, type, marker and then data, hence the offset of 3.
TEST_P(BlockSplit, BlocksCoverTheFileAndTheLastIsMarked) {
    const split_case &sc = GetParam();
    bench b;
    station_config a = st01();
    a.block_size = sc.block_size;
    a.files = {{"F.BIN", pattern(sc.size, 3), {}}};
    b.add(a);
    b.host(hw::frame(hw::receive_request("ST01")));
    bytes rebuilt;
    for (size_t i = 0; i < sc.blocks.size(); ++i) {
        auto items = hw::split(b.host(hw::ACK));
        ASSERT_EQ(items.size(), 1u);
        const bytes &m = items[0].message;
        ASSERT_GE(m.size(), 3u);
        EXPECT_EQ(m[2], i + 1 == sc.blocks.size() ? 0xFF : 0x00);
        EXPECT_EQ(m.size() - 3, sc.blocks[i]);
        rebuilt.insert(rebuilt.end(), m.begin() + 3, m.end());
    }
    EXPECT_EQ(rebuilt, pattern(sc.size, 3));
    EXPECT_EQ(b.host(hw::ACK), hw::EOT);
}

// The edges matter most here: a file of exactly one block size gives a single block with no empty
// one after it, and an empty file still gives one block, with no data and marked last, so the host
// always sees an end of file.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockSplit,
                         ::testing::Values(split_case{3000, 2048, {2048, 952}},
                                           split_case{3000, 1000, {1000, 1000, 1000}},
                                           split_case{2048, 2048, {2048}}, split_case{0, 2048, {0}}));

// With nothing to serve, the request is answered by the EOT that otherwise closes a receive, with
// no header before it.
TEST(Receive, NoFilesAnswersEot) {
    bench b;
    station_config a = st01();
    b.add(a);
    EXPECT_EQ(b.host(hw::frame(hw::receive_request("ST01"))), hw::EOT);
}

// The timeout runs from the time the frame was sent, not from the request. For a write at T the
// header goes out at T + 5 and the ENQ at T + 705, so nothing may show at T + 704. The ENQ itself
// goes out with no added delay, which is why later waits after an ENQ are 700 and not 705.
TEST(Receive, ReplyTimeoutAsksWithEnqAndResendsOnTheAnswer) {
    bench b;
    station_config a = st01();
    a.reply_timeout_ms = 700;
    a.retry_limit = 2;
    a.files = {{"F.BIN", pattern(3000, 5), {}}};
    b.add(a);
    bytes header = b.host(hw::frame(hw::receive_request("ST01")));
    uint32_t sent_at = b.last[0].at_ms;
    EXPECT_EQ(b.wait(699 + DELAY), bytes{});
    EXPECT_EQ(b.wait(1), hw::ENQ);
    EXPECT_EQ(b.last[0].at_ms, sent_at + 700);
    // The host repeats its last answer (NAK before a header was taken): header again.
    EXPECT_EQ(b.host(hw::NAK), header);
    EXPECT_EQ(hw::split(header)[0].message[0], 33);
    // After our ENQ an ACK may repeat an older one: the frame goes out again.
    EXPECT_EQ(b.wait(700 + DELAY), hw::ENQ);
    EXPECT_EQ(b.host(hw::ACK), header);
    // A plain ACK now moves on.
    bytes first = b.host(hw::ACK);
    EXPECT_EQ(hw::split(first)[0].message[0], 34);
    EXPECT_EQ(b.host(hw::NAK), first);
    // Retries used up: EOT.
    EXPECT_EQ(b.wait(700 + DELAY), hw::ENQ);
    EXPECT_EQ(b.wait(700), hw::ENQ);
    EXPECT_EQ(b.wait(700), hw::EOT);
    EXPECT_EQ(b.line.store(0).exchanges_abandoned, 1);
    // Once the station has given up no timer may stay behind, or a later wait() would make it
    // speak outside an exchange.
    EXPECT_FALSE(b.line.next_deadline());
}

// A timeout of 0 means no timer is set at all, not one that falls due at once: the station keeps
// the exchange open and stays silent until the host speaks.
TEST(Receive, ReplyTimeoutZeroNeverAsks) {
    bench b;
    station_config a = st01();
    a.reply_timeout_ms = 0;
    a.files = {{"F.BIN", pattern(10, 5), {}}};
    b.add(a);
    EXPECT_FALSE(b.host(hw::frame(hw::receive_request("ST01"))).empty());
    EXPECT_FALSE(b.line.next_deadline());
    EXPECT_EQ(b.wait(60000), bytes{});
}

// An ENQ from the host asks for the last answer again and does not move the serving on. The EOT
// after the first block ends it with nothing more sent, and the exchange is counted as abandoned
// and not as served.
TEST(Receive, HostEnqRepeatsTheLastFrameAndHostEotEndsTheServing) {
    bench b;
    station_config a = st01();
    a.files = {{"F.BIN", pattern(3000, 5), {}}};
    b.add(a);
    bytes header = b.host(hw::frame(hw::receive_request("ST01")));
    EXPECT_EQ(b.host(hw::ENQ), header);
    EXPECT_FALSE(b.host(hw::ACK).empty());
    EXPECT_EQ(b.host(hw::EOT), bytes{});
    EXPECT_EQ(b.wait(10000), bytes{});
    EXPECT_EQ(b.line.store(0).receives_served, 0);
    EXPECT_EQ(b.line.store(0).exchanges_abandoned, 1);
}

// ---- file send (the station takes) ----------------------------------------------

TEST(Send, TwoFilesRebuiltByteForByte) {
    bench b;
    station_config a = st01();
    b.add(a);
    // Salt 0x10 makes the second file begin with a 0x10, so its first data byte is one that has to
    // be doubled on the wire.
    bytes one = pattern(3000, 9), two = pattern(700, 0x10);
    EXPECT_EQ(b.host(hw::frame(hw::send_request("ST01", 2, 3700))), hw::ACK);
    EXPECT_EQ(b.last[0].at_ms, b.now + DELAY);
    const bytes script[] = {
        hw::header(33, "ABC     TXT", 3000), hw::block(34, 0x00, slice(one, 0, 2048)),
        hw::block(35, 0xFF, slice(one, 2048, 3000)), hw::header(36, "README", 700), hw::block(37, 0xFF, two),
    };
    for (const bytes &m : script) EXPECT_EQ(b.host(hw::frame(m)), hw::ACK);
    // The host's EOT after the last file closes the exchange; it gets no answer, and it is what
    // separates a send taken from one abandoned.
    EXPECT_EQ(b.host(hw::EOT), bytes{});

    const station_store &s = b.line.store(0);
    EXPECT_EQ(s.announced_file_count, 2);
    EXPECT_EQ(s.announced_total_bytes, 3700u);
    EXPECT_EQ(s.sends_taken, 1);
    // The request, two headers and three blocks; the control sequences are not counted as
    // messages.
    EXPECT_EQ(s.messages.size(), 6u);
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].name, "ABC.TXT");
    EXPECT_EQ(s.files[0].name_field, "ABC     TXT");
    EXPECT_EQ(s.files[0].data, one);
    EXPECT_TRUE(s.files[0].whole());
    // A name without an extension is stored without a trailing dot, while the field of the first
    // file is kept as sent beside its rebuilt name.
    EXPECT_EQ(s.files[1].name, "README");
    EXPECT_EQ(s.files[1].data, two);
    EXPECT_TRUE(s.files[1].whole());
}

// The header announces 10 bytes and the last block brings the total to 8. The file counts as
// complete because a block marked last arrived, but whole() also asks for the announced length.
TEST(Send, LengthDifferentFromHeaderIsFlagged) {
    bench b;
    station_config a = st01();
    b.add(a);
    b.host(hw::frame(hw::send_request("ST01", 1, 10)));
    b.host(hw::frame(hw::header(33, "PROG    MOT", 10)));
    b.host(hw::frame(hw::block(34, 0xFF, bytes(8, 1))));
    const stored_file &f = b.line.store(0).files.at(0);
    EXPECT_TRUE(f.complete);
    EXPECT_FALSE(f.length_matches());
    EXPECT_FALSE(f.whole());
}

TEST(Send, BadBccIsRefusedWithNakAndTheResendTaken) {
    bench b;
    station_config a = st01();
    b.add(a);
    b.host(hw::frame(hw::send_request("ST01", 1, 4)));
    b.host(hw::frame(hw::header(33, "X       BIN", 4)));
    bytes bad = hw::frame(hw::block(34, 0xFF, {1, 2, 3, 4}));
    // The last byte of a frame is its BCC, so one changed bit there spoils the check while the
    // message stays intact. The refused block must not use up number 34, which the next frame
    // carries again.
    bad.back() ^= 0x40;
    EXPECT_EQ(b.host(bad), hw::NAK);
    EXPECT_EQ(b.host(hw::frame(hw::block(34, 0xFF, {1, 2, 3, 4}))), hw::ACK);
    EXPECT_EQ(b.line.store(0).files.at(0).data, (bytes{1, 2, 3, 4}));
    EXPECT_TRUE(b.line.store(0).files.at(0).whole());
}

// A frame with the number just taken is treated as the host repeating itself after a lost ACK: it
// is acknowledged again but neither stored nor logged. Four messages remain: request, header and
// two blocks.
TEST(Send, DuplicateFrameAcknowledgedAndStoredOnce) {
    bench b;
    station_config a = st01();
    b.add(a);
    b.host(hw::frame(hw::send_request("ST01", 1, 6)));
    // The request itself repeated (after the host's ENQ): ACK, not a new exchange.
    EXPECT_EQ(b.host(hw::ENQ), hw::ACK);
    EXPECT_EQ(b.host(hw::frame(hw::send_request("ST01", 1, 6))), hw::ACK);
    b.host(hw::frame(hw::header(33, "X       BIN", 6)));
    EXPECT_EQ(b.host(hw::frame(hw::block(34, 0x00, {1, 2, 3}))), hw::ACK);
    EXPECT_EQ(b.host(hw::frame(hw::block(34, 0x00, {1, 2, 3}))), hw::ACK);
    EXPECT_EQ(b.host(hw::frame(hw::block(35, 0xFF, {4, 5, 6}))), hw::ACK);
    const station_store &s = b.line.store(0);
    EXPECT_EQ(s.files.at(0).data, (bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(s.files.at(0).whole());
    EXPECT_EQ(s.messages.size(), 4u);
}

// After block 34 the station expects 35. A jump to 36 means a frame is missing, so it answers EOT
// and ends the exchange; the right block 35 then comes too late. The three bytes already taken
// stay on record.
TEST(Send, WrongSequenceNumberEndsTheExchangeWithEot) {
    bench b;
    station_config a = st01();
    b.add(a);
    b.host(hw::frame(hw::send_request("ST01", 1, 6)));
    b.host(hw::frame(hw::header(33, "X       BIN", 6)));
    b.host(hw::frame(hw::block(34, 0x00, {1, 2, 3})));
    EXPECT_EQ(b.host(hw::frame(hw::block(36, 0xFF, {4, 5, 6}))), hw::EOT);
    EXPECT_EQ(b.host(hw::frame(hw::block(35, 0xFF, {4, 5, 6}))), bytes{});
    const station_store &s = b.line.store(0);
    EXPECT_FALSE(s.files.at(0).complete);
    EXPECT_EQ(s.files.at(0).data, (bytes{1, 2, 3}));
    EXPECT_EQ(s.exchanges_abandoned, 1);
}

// The EOT arrives before a block marked last, so the same sequence that ends a good send here
// counts as an abandoned exchange.
TEST(Send, HostEotMidFileLeavesItIncomplete) {
    bench b;
    station_config a = st01();
    b.add(a);
    b.host(hw::frame(hw::send_request("ST01", 1, 6)));
    b.host(hw::frame(hw::header(33, "X       BIN", 6)));
    b.host(hw::frame(hw::block(34, 0x00, {1, 2, 3})));
    EXPECT_EQ(b.host(hw::EOT), bytes{});
    const station_store &s = b.line.store(0);
    EXPECT_EQ(s.sends_taken, 0);
    EXPECT_EQ(s.exchanges_abandoned, 1);
    EXPECT_TRUE(s.whole_files().empty());
    // A new send after it starts afresh.
    EXPECT_EQ(b.host(hw::frame(hw::send_request("ST01", 1, 1))), hw::ACK);
}

// A block marked 0xFE is the sender's word that it gives the file up. The station acknowledges it
// like any other block, so the exchange can go on, but the file can no longer be whole.
TEST(Send, AbortedFileIsNotWhole) {
    bench b;
    station_config a = st01();
    b.add(a);
    b.host(hw::frame(hw::send_request("ST01", 1, 6)));
    b.host(hw::frame(hw::header(33, "X       BIN", 6)));
    EXPECT_EQ(b.host(hw::frame(hw::block(34, 0xFE, {}))), hw::ACK);
    EXPECT_EQ(b.host(hw::EOT), bytes{});
    const stored_file &f = b.line.store(0).files.at(0);
    EXPECT_TRUE(f.aborted);
    EXPECT_FALSE(f.whole());
}

// ---- faults ------------------------------------------------------------------------

// One step of a host script: bytes the host writes (or a pause), and the
// exact bytes the stations must answer with.
struct step {
    bytes host;
    uint32_t wait_ms = 0;  // when host is empty: let this much time pass
    bytes expect;
};

// One fault rule given to the station and the conversation it must lead to. dropped_at_end is
// compared in each case, so a rule that must not cut the line is checked for that too.
struct fault_case {
    const char *name;
    fault_rule rule;
    std::vector<step> script;
    bool dropped_at_end = false;
};

// Frames for the fault scripts; the digits in a name are the sequence number. They are built at
// start-up in the order written, so data must stand above the frames made from it and all of them
// above fault_cases. The total in REPLY, 3002, is the 3000 bytes of FILE_A plus the 2 of FILE_B.
const bytes FILE_A = pattern(3000, 1);
const bytes FILE_B = {'b', 'b'};
const bytes REPLY = hw::frame(reply21("ST01", 0, 0, 2, 3002));
const bytes RCV = hw::frame(hw::receive_request("ST01"));
const bytes H33 = hw::frame(hw::header(33, "A       BIN", 3000));
const bytes B34 = hw::frame(hw::block(34, 0x00, slice(FILE_A, 0, 2048)));
const bytes B35 = hw::frame(hw::block(35, 0xFF, slice(FILE_A, 2048, 3000)));
const bytes B35_ABORT = hw::frame(hw::block(35, 0xFE, slice(FILE_A, 2048, 3000)));
const bytes H36 = hw::frame(hw::header(36, "B       BIN", 2));
const bytes SND = hw::frame(hw::send_request("ST01", 1, 2));
const bytes SH33 = hw::frame(hw::header(33, "C       BIN", 2));
const bytes SB34 = hw::frame(hw::block(34, 0xFF, {7, 7}));
const bytes DISC = hw::frame(hw::disconnect("ST01"));

// What a corrupt fault is expected to put on the line: the same frame with the lowest bit of its
// BCC flipped. It works on a copy, so the shared frames stay intact.
bytes damaged(bytes f) {
    f.back() ^= 0x01;
    return f;
}

using tvk::test::rule;

// These helpers take a rule and return it changed, so that a table row can wrap one around
// another. Exchanges count from 1: with n = 2 the first poll is answered and the second is struck.
fault_rule in_exchange(fault_rule r, int n) {
    r.exchange = n;
    return r;
}
fault_rule each_exchange(fault_rule r) {
    r.each_exchange = true;
    return r;
}
// File and block count from 0, so (0, 1) is the second block of the first file.
fault_rule at_block(fault_rule r, int file, int block) {
    r.file = file;
    r.block = block;
    return r;
}

// Waits of 1005 ms are the 5 ms answer delay plus the default 1000 ms timeout; a silenced frame
// starts the timer as if it had gone out. After the station's own ENQ an ACK brings the frame
// again, not the next one. The two exchange rows differ: the rule bound to exchange 2 silences the
// reply and its repeat there and nothing later, while the each-exchange rule silences just the
// first reply, then strikes again at the next poll.
const fault_case fault_cases[] = {
    {"silent_poll_reply", rule(fault_kind::silent, fault_point::poll_reply),
     {{hw::poll("ST01"), 0, {}}, {hw::NAK, 0, REPLY}, {hw::poll("ST01"), 0, REPLY}}},
    {"repeat_poll_reply", rule(fault_kind::repeat, fault_point::poll_reply),
     {{hw::poll("ST01"), 0, hw::cat(REPLY, REPLY)}}},
    {"corrupt_poll_reply", rule(fault_kind::corrupt, fault_point::poll_reply),
     {{hw::poll("ST01"), 0, damaged(REPLY)}, {hw::NAK, 0, REPLY}}},
    {"silent_only_in_second_exchange", in_exchange(rule(fault_kind::silent, fault_point::poll_reply, 1, 0), 2),
     {{hw::poll("ST01"), 0, REPLY}, {hw::poll("ST01"), 0, {}}, {hw::NAK, 0, {}}, {hw::poll("ST01"), 0, REPLY}}},
    {"silent_first_reply_of_each_exchange", each_exchange(rule(fault_kind::silent, fault_point::poll_reply)),
     {{hw::poll("ST01"), 0, {}}, {hw::NAK, 0, REPLY}, {hw::poll("ST01"), 0, {}}}},
    {"drop_line_from_second_answer", rule(fault_kind::drop_line, fault_point::any, 2),
     {{hw::poll("ST01"), 0, REPLY}, {hw::poll("ST01"), 0, {}}, {hw::poll("ST01"), 0, {}}, {RCV, 0, {}}},
     true},
    {"eot_for_header", rule(fault_kind::eot, fault_point::header), {{RCV, 0, hw::EOT}, {hw::ACK, 0, {}}}},
    {"enq_for_header", rule(fault_kind::enq, fault_point::header),
     {{RCV, 0, hw::ENQ}, {hw::NAK, 0, H33}, {hw::ACK, 0, B34}}},
    {"silent_block_then_own_enq", rule(fault_kind::silent, fault_point::block),
     {{RCV, 0, H33}, {hw::ACK, 0, {}}, {{}, 1005, hw::ENQ}, {hw::ACK, 0, B34}, {hw::ACK, 0, B35}}},
    {"corrupt_first_block", rule(fault_kind::corrupt, fault_point::block),
     {{RCV, 0, H33}, {hw::ACK, 0, damaged(B34)}, {hw::NAK, 0, B34}}},
    {"abort_second_block_of_first_file", at_block(rule(fault_kind::abort_file, fault_point::block), 0, 1),
     {{RCV, 0, H33}, {hw::ACK, 0, B34}, {hw::ACK, 0, B35_ABORT}, {hw::ACK, 0, H36}}},
    {"repeat_block", rule(fault_kind::repeat, fault_point::block, 2),
     {{RCV, 0, H33}, {hw::ACK, 0, B34}, {hw::ACK, 0, hw::cat(B35, B35)}}},
    {"silent_end_eot_repeated_on_enq", rule(fault_kind::silent, fault_point::end_eot),
     {{RCV, 0, H33}, {hw::ACK, 0, B34}, {hw::ACK, 0, B35}, {hw::ACK, 0, H36},
      {hw::ACK, 0, hw::frame(hw::block(37, 0xFF, FILE_B))}, {hw::ACK, 0, {}}, {hw::ENQ, 0, hw::EOT}}},
    {"eot_for_send_request", rule(fault_kind::eot, fault_point::request_ack), {{SND, 0, hw::EOT}, {SH33, 0, {}}}},
    {"nak_header_then_take_it", rule(fault_kind::nak, fault_point::header_ack),
     {{SND, 0, hw::ACK}, {SH33, 0, hw::NAK}, {SH33, 0, hw::ACK}, {SB34, 0, hw::ACK}}},
    {"enq_for_block_ack", rule(fault_kind::enq, fault_point::block_ack),
     {{SND, 0, hw::ACK}, {SH33, 0, hw::ACK}, {SB34, 0, hw::ENQ}, {hw::ENQ, 0, hw::ACK}}},
    {"silent_block_ack", rule(fault_kind::silent, fault_point::block_ack),
     {{SND, 0, hw::ACK}, {SH33, 0, hw::ACK}, {SB34, 0, {}}, {hw::ENQ, 0, hw::ACK}, {SB34, 0, hw::ACK}}},
    {"nak_disconnect", rule(fault_kind::nak, fault_point::disconnect_ack),
     {{DISC, 0, hw::NAK}, {DISC, 0, hw::ACK}}},
    {"silent_enq_of_timeout", rule(fault_kind::silent, fault_point::enq_timeout),
     {{RCV, 0, H33}, {{}, 1005, {}}, {{}, 1000, hw::ENQ}}},
};

class Faults : public ::testing::TestWithParam<fault_case> {};

// The script runs on whatever the station answers, so the index in the failure trace matters:
// after a first wrong answer the following steps usually fail as well.
TEST_P(Faults, ShowOnTheLineAsIntended) {
    const fault_case &fc = GetParam();
    bench b;
    station_config a = st01();
    a.files = {{"A.BIN", FILE_A, {}}, {"B.BIN", FILE_B, {}}};
    a.faults = {fc.rule};
    b.add(a);
    for (size_t i = 0; i < fc.script.size(); ++i) {
        SCOPED_TRACE(i);
        const step &s = fc.script[i];
        bytes got = s.host.empty() ? b.wait(s.wait_ms) : b.host(s.host);
        EXPECT_EQ(got, s.expect);
    }
    EXPECT_EQ(b.line.line_dropped(0), fc.dropped_at_end);
    // Guards against a row whose expected bytes would also come from a station without faults: the
    // rule must have struck at least once.
    EXPECT_FALSE(b.line.store(0).faults_applied.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults, ::testing::ValuesIn(fault_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// With its ACK lost, the host asks by ENQ, gets the ACK, and sends the block again all the same.
// The bytes 7, 7 must not be appended twice.
TEST(Faults, SilentBlockAckLeavesTheFileStoredOnce) {
    bench b;
    station_config a = st01();
    a.faults = {rule(fault_kind::silent, fault_point::block_ack)};
    b.add(a);
    b.host(SND);
    b.host(SH33);
    b.host(SB34);
    b.host(hw::ENQ);
    b.host(SB34);
    b.host(hw::EOT);
    const station_store &s = b.line.store(0);
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].data, (bytes{7, 7}));
    EXPECT_TRUE(s.files[0].whole());
    EXPECT_EQ(s.faults_applied, std::vector<std::string>{"silent@block_ack"});
}

// A receive with a host that answers everything with ACK; returns what
// went on the line.
bytes run_receive(bench &b) {
    bytes all = b.host(RCV);
    for (int i = 0; i < 12; ++i) {
        bytes got = b.host(hw::ACK);
        all.insert(all.end(), got.begin(), got.end());
        got = b.wait(1100);
        all.insert(all.end(), got.begin(), got.end());
    }
    return all;
}

// The rate is the chance that an answer is struck, from 0 to 1. The kinds are left at their
// default; a case that wants one kind sets it afterwards.
station_config random_station(uint64_t seed, double rate) {
    station_config a = st01();
    a.files = {{"A.BIN", FILE_A, {}}, {"B.BIN", FILE_B, {}}};
    a.random.seed = seed;
    a.random.rate = rate;
    return a;
}

TEST(RandomFaults, SameSeedSameLineOtherSeedOther) {
    bench one, two, other;
    one.add(random_station(7, 0.5));
    two.add(random_station(7, 0.5));
    other.add(random_station(8, 0.5));
    bytes l1 = run_receive(one), l2 = run_receive(two), l3 = run_receive(other);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(one.line.store(0).faults_applied, two.line.store(0).faults_applied);
    // Without this the comparison of equal seeds would also hold for a generator that never
    // strikes.
    EXPECT_FALSE(one.line.store(0).faults_applied.empty());
    EXPECT_NE(one.line.store(0).faults_applied, other.line.store(0).faults_applied);
}

// At rate 1.0 chance plays no part, so five polls must give five silences and five entries, one
// for each answer.
TEST(RandomFaults, RateOneWithOneKindStrikesEveryAnswer) {
    bench b;
    station_config a = random_station(3, 1.0);
    a.random.kinds = {fault_kind::silent};
    b.add(a);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.host(hw::poll("ST01")), bytes{});
    EXPECT_EQ(b.line.store(0).faults_applied.size(), 5u);
}

TEST(LineNoise, LossAndCorruptionFollowTheSeed) {
    // Builds a new bench on each call, so the noise starts from its seed again; that is what makes
    // two runs with equal settings comparable byte for byte.
    auto run = [](line_noise n) {
        line_config c;
        c.noise = n;
        bench b(c);
        station_config a;
        a.id = "ST01";
        b.add(a);
        bytes all;
        for (int i = 0; i < 200; ++i) {
            bytes got = b.host(hw::poll("ST01"));
            all.insert(all.end(), got.begin(), got.end());
            b.host(hw::ACK);
        }
        return all;
    };
    line_noise corrupt;
    corrupt.seed = 11;
    corrupt.tx_corrupt_rate = 0.01;
    bytes a = run(corrupt), again = run(corrupt);
    EXPECT_EQ(a, again);
    int good = 0, bad = 0;
    // Anything that is not a frame with a correct BCC counts as bad, including the pieces left
    // when the damage hits the framing bytes. The bounds are loose because the exact split depends
    // on the seed.
    for (const hw::item &it : hw::split(a)) (it.is_frame && it.bcc_ok ? good : bad) += 1;
    EXPECT_GT(good, 100);
    EXPECT_GT(bad, 0);

    // With a rate of 1.0 the seed does not matter. Losing what the station sends and losing what
    // it hears look the same to the host: no bytes.
    line_noise lose_all;
    lose_all.tx_loss_rate = 1.0;
    EXPECT_EQ(run(lose_all), bytes{});
    line_noise deaf;
    deaf.rx_loss_rate = 1.0;
    EXPECT_EQ(run(deaf), bytes{});
}

// ---- trace --------------------------------------------------------------------------

TEST(Trace, EveryUnitOfBothDirectionsDecoded) {
    bench b;
    station_config a = st01();
    a.faults = {rule(fault_kind::corrupt, fault_point::poll_reply)};
    b.add(a);
    b.host(hw::poll("ST01"));
    // Kept here because each later host step moves b.now on.
    uint32_t poll_at = b.now;
    b.host(hw::NAK);
    b.host(hw::ACK);
    ASSERT_EQ(b.trace.size(), 5u);
    const trace_event &p = b.trace[0];
    EXPECT_EQ(p.dir, direction::host_to_station);
    EXPECT_EQ(p.u.kind, unit_kind::poll);
    EXPECT_EQ(p.u.at_ms, poll_at);
    EXPECT_EQ(p.u.poll_id(), hw::id6("ST01"));
    const trace_event &r = b.trace[1];
    EXPECT_EQ(r.dir, direction::station_to_host);
    EXPECT_EQ(r.station, 0);
    EXPECT_EQ(r.u.kind, unit_kind::frame);
    EXPECT_EQ(r.u.at_ms, poll_at + DELAY);
    EXPECT_EQ(r.u.seq(), 0);
    EXPECT_EQ(r.u.type(), 0x21);
    EXPECT_EQ(r.u.message.size(), 16u);
    EXPECT_FALSE(r.u.bcc_ok);
    EXPECT_EQ(b.trace[2].u.kind, unit_kind::control);
    EXPECT_EQ(b.trace[2].u.control, 0x15);
    EXPECT_TRUE(b.trace[3].u.bcc_ok);
    EXPECT_EQ(b.trace[4].u.control, 0x06);
    EXPECT_EQ(b.trace[4].describe(), std::to_string(b.now) + " host> DLE ACK");
}

// ---- every fault at every point -----------------------------------------------

// One fixed host script that reaches every fault point once: a poll whose
// reply is asked for again, a disconnect, a receive with a pause the station
// answers with ENQ, a send. Returns all the station sent.
bytes every_point_script(const std::vector<fault_rule> &rules, std::vector<std::string> &applied) {
    bench b;
    station_config c = st01();
    // Three bytes fit in one block, so the receive consists of one header, one block and the
    // closing EOT, each reached by a single ACK.
    c.files = {{"A.BIN", bytes{1, 2, 3}, {}}};
    c.faults = rules;
    b.add(c);
    bytes out;
    auto add = [&out](const bytes &got) { out.insert(out.end(), got.begin(), got.end()); };
    add(b.host(hw::poll("ST01")));                       // poll_reply
    add(b.host(hw::ENQ));                                // repeat_answer
    add(b.host(hw::ACK));
    add(b.host(hw::frame(hw::disconnect("ST01"))));      // disconnect_ack
    add(b.host(hw::frame(hw::receive_request("ST01"))));  // header
    // Long enough for one ENQ, due 1005 ms after the request, and too short for a second at 2005
    // ms.
    add(b.wait(1500));                                   // enq_timeout
    add(b.host(hw::ACK));                                // answers the ENQ: the header again
    add(b.host(hw::ACK));                                // block
    add(b.host(hw::ACK));                                // end_eot
    add(b.host(hw::frame(hw::send_request("ST01", 1, 3))));          // request_ack
    add(b.host(hw::frame(hw::header(33, "B       BIN", 3))));         // header_ack
    add(b.host(hw::frame(hw::block(34, MARK_LAST, bytes{4, 5, 6}))));  // block_ack
    add(b.host(hw::EOT));
    // Lets timers that a fault left running still show their effect in the output.
    add(b.wait(3000));
    applied = b.line.store(0).faults_applied;
    return out;
}

// Tries each pair of kind and point and holds fault_applies() to what the emulator does: an
// accepted pair must be recorded and change the line, a refused one must leave the bytes as in the
// clean run.
TEST(EmulatorFaults, EveryKindAtEveryPointActsOrIsOneTheToolRefuses) {
    std::vector<std::string> none;
    const bytes clean = every_point_script({}, none);
    ASSERT_TRUE(none.empty());
    int acting = 0;
    // The loops run from 0 to abort_file and repeat_answer, so they rely on these being the last
    // values of their enums: one added behind them would not be tried.
    for (int k = 0; k <= static_cast<int>(fault_kind::abort_file); ++k) {
        for (int p = 0; p <= static_cast<int>(fault_point::repeat_answer); ++p) {
            fault_rule r;
            r.kind = static_cast<fault_kind>(k);
            r.point = static_cast<fault_point>(p);
            SCOPED_TRACE(std::string(fault_name(r.kind)) + "@" + point_name(r.point));
            std::vector<std::string> applied;
            const bytes got = every_point_script({r}, applied);
            if (fault_applies(r.kind, r.point)) {
                ++acting;
                EXPECT_FALSE(applied.empty());
                EXPECT_NE(got, clean) << "the fault changed nothing on the line";
            } else {
                EXPECT_EQ(got, clean) << "a pair the tool refuses acted after all";
            }
        }
    }
    // 8 kinds times 11 points make 88 pairs, of which 23 are refused, leaving 65. The fixed count
    // catches a fault_applies() that refuses too much, which the loop alone would let pass.
    EXPECT_EQ(acting, 8 * 11 - 6 - 6 - 9 - 1 - 1);
}

TEST(EmulatorFaults, FileAndBlockSelectTheUnitAtHeaderAndBlockPoints) {
    // file / block pick the first file's block 0 both on the way out (block)
    // and on the way in (block_ack); counted from 0 here, from 1 on the tool's command line.
    for (fault_point p : {fault_point::block, fault_point::block_ack}) {
        fault_rule hit, miss;
        hit.kind = miss.kind = fault_kind::silent;
        hit.point = miss.point = p;
        hit.file = 0;
        hit.block = 0;
        // The script moves one file in each direction, index 0, so a rule for file 1 can never
        // find its unit.
        miss.file = 1;
        SCOPED_TRACE(point_name(p));
        std::vector<std::string> applied;
        every_point_script({hit}, applied);
        EXPECT_EQ(applied.size(), 1u);
        every_point_script({miss}, applied);
        EXPECT_TRUE(applied.empty());
    }
}

}  // namespace
