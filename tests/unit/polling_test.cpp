// Polling over the station ring, the record list, and the record pool, on the
// virtual line with a scripted station as the peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/control.h"
#include "emulator/line_emulator.h"
#include "emulator/virtual_line_peer.h"
#include "link/link.h"
#include "station/station.h"
#include "tests/support/port_fixture.h"
#include "tests/support/scripted_station.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

using strings = std::vector<std::string>;

// Fills the ID table, scripts which stations answer, runs tvk_polling over the ring and then
// checks the polls seen on the line, the position handed back and the record list. Positions count
// from 1 in the order the IDs were added. A valid call replaces the record list, which is read
// through one shared cursor by first and next. The derived fixture further down swaps the pool's
// allocator, and a separate one puts emulated stations on the line in place of the scripted one.
class polling_test : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_station_state();
        station.attach();
    }
    void TearDown() override {
        // on_unit may hold references to locals of the test body, which are gone by now, so the
        // station has to be off the line before the base fixture does anything more with it.
        line.set_peer(nullptr);
        open_vline_test::TearDown();
    }

    void add_ids(const strings &ids) {
        for (const auto &id : ids) ASSERT_EQ(tvk_idtbladd(id.c_str()), 0);
    }
    void add_five() { add_ids({"ST1", "ST2", "ST3", "ST4", "ST5"}); }

    // Every record of the list, through first/next until -3.
    std::vector<tvk_cinf> records() {
        // Moves the list's shared cursor and leaves it past the last record, so a test that checks
        // the cursor must not call this in between. An empty list gives an empty vector.
        std::vector<tvk_cinf> out;
        tvk_cinf r{};
        if (tvk_getcinffirst(&r) != 0) return out;
        out.push_back(r);
        while (tvk_getcinfnext(&r) == 0) out.push_back(r);
        return out;
    }
    static std::string id_of(const tvk_cinf &r) { return emu::id_text(r.station_id); }

    scripted_station station{line};
};

TEST_F(polling_test, RingFromPositionFourGoesOnAtOneAfterTheLastId) {
    add_five();
    station.answer_poll("ST2", long_reply(7, 3, 12, 5000));
    dl().control.error_word = ERR_PROTO;  // left by an earlier call
    int32_t pos = 4;
    // Five polls make one full round: 4 and 5, then 1 to 3 after the last ID. The limit of 16 is
    // not reached, so the call ends on meeting its start again and hands back 4.
    EXPECT_EQ(tvk_polling(&pos, 16), 1);
    EXPECT_EQ(station.polled_ids(), (strings{"ST4", "ST5", "ST1", "ST2", "ST3"}));
    EXPECT_EQ(pos, 4);

    tvk_cinf r{};
    ASSERT_EQ(tvk_getcinffirst(&r), 0);
    EXPECT_EQ(id_of(r), "ST2");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.file_count, 12);
    EXPECT_EQ(r.total_bytes, 5000);
    EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);
    // The ERR_PROTO set above is gone: a call clears the error word, and stations that stay silent
    // do not set it.
    EXPECT_EQ(tvk_geterrinf(), 0);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

TEST_F(polling_test, CallEndsAtMaxAnswersAndHandsBackTheNextPosition) {
    add_five();
    station.answer_poll("ST1", short_reply(1, 0x01));
    station.answer_poll("ST2", short_reply(2, 0x02));
    station.answer_poll("ST3", short_reply(3, 0x03));
    int32_t pos = 1;
    EXPECT_EQ(tvk_polling(&pos, 2), 2);
    EXPECT_EQ(station.polled_ids(), (strings{"ST1", "ST2"}));
    // The second answer came from position 2, so the next call is to start at 3 and ST3 is not
    // polled yet, though it would answer.
    EXPECT_EQ(pos, 3);
    const auto list = records();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(id_of(list[0]), "ST1");
    EXPECT_EQ(list[0].status, 1);
    EXPECT_EQ(id_of(list[1]), "ST2");
    EXPECT_EQ(list[1].status, 2);

    // The next call goes on at station 3 and replaces the list: ST3 and, on
    // the way round, ST1 make the two answers.
    station.clear_units();
    // clear_units drops only the log of what the station heard; the scripted answers stay. ST3 is
    // answer one, ST4 and ST5 are silent, and ST1 at position 1 is answer two, so the position
    // becomes 2.
    EXPECT_EQ(tvk_polling(&pos, 2), 2);
    EXPECT_EQ(station.polled_ids(), (strings{"ST3", "ST4", "ST5", "ST1"}));
    EXPECT_EQ(pos, 2);
    const auto again = records();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(id_of(again[0]), "ST3");
    EXPECT_EQ(id_of(again[1]), "ST1");
}

TEST_F(polling_test, RingOfAFullTableWrapsFromTheLastPositionToOne) {
    strings ids;
    // Adding 1000 and cutting the first digit pads to three places: 1 gives 1001, then 001, so
    // S001; 128 gives S128. The IDs fill positions 1 to 128 in order.
    for (int i = 1; i <= 128; ++i) ids.push_back("S" + std::to_string(1000 + i).substr(1));
    add_ids(ids);
    station.answer_poll("S001", short_reply(9, 0));
    int32_t pos = 128;
    // There is no entry after 128 to mark the end, so the wrap has to come from the table size.
    // S001 then answers at position 1, the limit of 1 is met and the position becomes 2.
    EXPECT_EQ(tvk_polling(&pos, 1), 1);
    EXPECT_EQ(station.polled_ids(), (strings{"S128", "S001"}));
    EXPECT_EQ(pos, 2);

    // A whole round without answers: 128 polls, back at the start.
    station.silence("S001");
    station.clear_units();
    pos = 128;
    EXPECT_EQ(tvk_polling(&pos, 16), 0);
    const strings polled = station.polled_ids();
    ASSERT_EQ(polled.size(), 128u);
    EXPECT_EQ(polled.front(), "S128");
    EXPECT_EQ(polled[1], "S001");
    EXPECT_EQ(polled.back(), "S127");
    EXPECT_EQ(pos, 128);
    EXPECT_EQ(tvk_getcinffirst(nullptr), TVK_BAD_ARGUMENT);
    tvk_cinf r{};
    // The round without answers still replaced the list, so the record of S001 from the first call
    // is gone.
    EXPECT_EQ(tvk_getcinffirst(&r), TVK_NO_RECORD);
}

struct field_case {
    const char *name;
    emu::bytes reply;
    // Expected record values after widening. reply_form is 0 for a long reply; for a short one it
    // is 255 with flag 0x20 set and 1 without it.
    int32_t status, file_count, total_bytes, reply_form, kind;
};

TEST_F(polling_test, RecordFieldsFromBothReplyForms) {
    // Status and kind are unsigned bytes, the file count is a signed 16-bit value and the total a
    // signed 32-bit one, both high byte first: 0xFFFE reads as -2. A short reply packs flag and
    // kind into one byte: 0x2A is 0x20 plus 10, while 0xDF has 0x20 clear and the low four bits
    // give 15. In the row cut inside the total, only the high byte 0xAB arrived, hence 0xAB000000.
    const field_case cases[] = {
        {"long", long_reply(0x81, 0xC3, 0x0102, 0x01020304), 0x81, 0x0102, 0x01020304, 0, 0xC3},
        {"long, file count sign-extended", long_reply(0, 1, 0xFFFE, 0), 0, -2, 0, 0, 1},
        {"long, largest values", long_reply(0xFF, 0xFF, 0x7FFF, 0xFFFFFFFF), 255, 32767, -1, 0, 255},
        {"short, flag 0x20 and kind 10", short_reply(0xF0, 0x2A), 0xF0, 0, 0, 255, 10},
        {"short, bits 0x10 0x40 0x80 not read", short_reply(3, 0xDF), 3, 0, 0, 1, 15},
        {"short, flag only", short_reply(0, 0x20), 0, 0, 0, 255, 0},
        // Replies shorter than their fields: the missing bytes read as 0.
        {"long cut after the kind", {0x00, 0x21, 1, 2, 3, 4, 5, 6, 0x44, 0x09}, 0x44, 0, 0, 0, 9},
        {"long cut inside the total", {0x00, 0x21, 1, 2, 3, 4, 5, 6, 1, 2, 0x00, 0x05, 0xAB}, 1, 5,
         static_cast<int32_t>(0xAB000000u), 0, 2},
        {"short without its form byte", {0x00, 0x22, 0x66}, 0x66, 0, 0, 1, 0},
    };
    add_ids({"AB"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A first call fills the record with other values, so a field the
        // reply leaves out would show what the node held before.
        station.answer_poll("AB", long_reply(0xEE, 0xEE, 0xEEEE, 0xEEEEEEEE));
        // With a single ID the next position is 1 again, so the second call can use pos as the
        // first one left it.
        int32_t pos = 1;
        ASSERT_EQ(tvk_polling(&pos, 1), 1);
        station.answer_poll("AB", c.reply);
        ASSERT_EQ(tvk_polling(&pos, 1), 1);
        tvk_cinf r;
        // Fills the record with a pattern, so a field that tvk_getcinffirst does not write would
        // show as 0x5A5A5A5A and not as a plausible 0.
        std::memset(&r, 0x5A, sizeof r);
        ASSERT_EQ(tvk_getcinffirst(&r), 0);
        const uint8_t id[8] = {'A', 'B', 0, 0, 0, 0, 0, 0};  // six entry bytes, then the zero pad
        EXPECT_EQ(std::memcmp(&r, id, 8), 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.file_count, c.file_count);
        EXPECT_EQ(r.total_bytes, c.total_bytes);
        EXPECT_EQ(r.reply_form, c.reply_form);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);
    }
}

TEST_F(polling_test, PollMessageIsPAndTheSixEntryBytesSentBare) {
    struct {
        const char *id;
        emu::bytes wire;
    } const cases[] = {
        {"AB", {'P', 'A', 'B', 0, 0, 0, 0, 0x10, 0x05}},
        {"A\x10Z789", {'P', 'A', 0x10, 'Z', '7', '8', '9', 0x10, 0x05}},  // no DLE doubling
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Empties the table so that position 1 is this row's ID and not the one of the row before.
        tvk_idtblclr();
        add_ids({c.id});
        line.clear_sent();
        lk().seq_no = 77;
        int32_t pos = 1;
        EXPECT_EQ(tvk_polling(&pos, 1), 0);
        EXPECT_EQ(line.sent_bytes(), c.wire);  // unanswered: nothing follows the poll
        for (const auto &s : line.sent()) EXPECT_TRUE(s.rts);
        EXPECT_EQ(lk().seq_no, 77) << "a poll carries no sequence number";
    }
}

TEST_F(polling_test, BadArgumentsLeaveListAndPositionAlone) {
    add_five();
    station.answer_poll("ST2", short_reply(5, 1));
    int32_t pos = 2;
    ASSERT_EQ(tvk_polling(&pos, 1), 1);
    tvk_cinf r{};
    // Besides filling r, this moves the cursor past the only record; the next call inside the loop
    // depends on that.
    ASSERT_EQ(tvk_getcinffirst(&r), 0);

    // Allowed are 1 to 16 answers and a position from 1 up to the number of IDs in the table. With
    // five IDs, 6 is refused although the table could hold it.
    struct {
        const char *name;
        int32_t position, max_answers;
    } const cases[] = {
        {"max 0", 1, 0},        {"max 17", 1, 17},          {"position 0", 0, 1},
        {"position 129", 129, 1}, {"position above the count", 6, 1}, {"negative max", 1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        line.clear_sent();
        // Set again for each row, because even a refused call clears the error word.
        dl().control.error_word = ERR_PROTO;
        int32_t p = c.position;
        EXPECT_EQ(tvk_polling(&p, c.max_answers), TVK_BAD_ARGUMENT);
        EXPECT_EQ(p, c.position);
        EXPECT_EQ(tvk_geterrinf(), 0);
        EXPECT_TRUE(line.sent().empty());
        // The cursor stood past the only record; it still does.
        EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);
        // Proves that the record survived, and puts the cursor back past it for the next row.
        ASSERT_EQ(tvk_getcinffirst(&r), 0);
        EXPECT_EQ(id_of(r), "ST2");
    }

    dl().control.error_word = ERR_PROTO;
    EXPECT_EQ(tvk_polling(nullptr, 1), TVK_BAD_ARGUMENT);
    EXPECT_EQ(tvk_geterrinf(), 0);
    ASSERT_EQ(tvk_getcinffirst(&r), 0);

    // With no IDs even position 1 lies above the count. Clearing the ID table does not touch the
    // record list, as the last two checks show.
    tvk_idtblclr();
    pos = 1;
    EXPECT_EQ(tvk_polling(&pos, 1), TVK_BAD_ARGUMENT);
    EXPECT_EQ(pos, 1);
    EXPECT_TRUE(line.sent().empty());
    ASSERT_EQ(tvk_getcinffirst(&r), 0);
    EXPECT_EQ(id_of(r), "ST2");
}

TEST_F(polling_test, StopWhileAStationIsPolledEndsTheCallThere) {
    add_five();
    station.answer_poll("ST1", short_reply(1, 1));
    station.answer_poll("ST3", short_reply(3, 1));
    // Runs while the poll is under way, so the stop arrives in the middle of the exchange with
    // ST3. The empty return lets the scripted answers apply, which is how ST1 still gets its
    // record.
    station.on_unit = [](const emu::unit &u, vline::line &) {
        if (u.kind == emu::unit_kind::poll && emu::id_text(u.poll_id().data()) == "ST3") tvk_stopreq();
        return emu::bytes{};
    };
    int32_t pos = 1;
    EXPECT_EQ(tvk_polling(&pos, 16), TVK_STOPPED);
    // The position stays on the station that was cut off, so the next call polls ST3 again and
    // does not skip it.
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(station.polled_ids(), (strings{"ST1", "ST2", "ST3"}));
    // The poll under way is ended with DLE EOT, the reply is not read.
    const auto &u = station.units();
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u.back().kind, emu::unit_kind::control);
    EXPECT_EQ(u.back().control, EOT);
    const auto list = records();
    // The call returns TVK_STOPPED, not a count, yet the answer received before the stop is in the
    // list. ST3's scripted reply made no record.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(id_of(list[0]), "ST1");
    EXPECT_FALSE(stop_requested(dl()));
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

TEST_F(polling_test, StopRequestedWhileIdleStopsTheNextCallAtItsFirstWait) {
    add_five();
    ASSERT_EQ(tvk_stopreq(), 0);
    int32_t pos = 2;
    // The request is kept until a call comes to wait for a reply. The first poll therefore still
    // goes out and is ended with DLE EOT, which makes the two units counted below.
    EXPECT_EQ(tvk_polling(&pos, 16), TVK_STOPPED);
    EXPECT_EQ(pos, 2);
    ASSERT_EQ(station.units().size(), 2u);
    EXPECT_EQ(station.polled_ids(), (strings{"ST2"}));
    EXPECT_EQ(station.units()[1].kind, emu::unit_kind::control);
    EXPECT_EQ(station.units()[1].control, EOT);
    tvk_cinf r{};
    // Nothing was answered before the stop, so the list is empty.
    EXPECT_EQ(tvk_getcinffirst(&r), TVK_NO_RECORD);

    // The request was taken: the call after that runs normally.
    station.clear_units();
    station.answer_poll("ST4", short_reply(4, 4));
    EXPECT_EQ(tvk_polling(&pos, 16), 1);
    EXPECT_EQ(station.polled_ids(), (strings{"ST2", "ST3", "ST4", "ST5", "ST1"}));
    EXPECT_EQ(pos, 2);
    ASSERT_EQ(tvk_getcinffirst(&r), 0);
    EXPECT_EQ(id_of(r), "ST4");
}

TEST_F(polling_test, AnswerLeftUnreadIsNotTakenForTheNextStationsReply) {
    // The stopped call leaves ST1's reply unread in the input queue; a late
    // reply after the poll timeout does the same. Neither may be read as the
    // reply to a later poll, which would give every later station the record
    // of the one before it.
    add_ids({"ST1", "ST2", "ST3"});
    station.answer_poll("ST1", short_reply(1, 1));
    station.answer_poll("ST2", short_reply(2, 2));
    station.on_unit = [](const emu::unit &u, vline::line &ln) -> emu::bytes {
        // ST3 answers long after the poll timeout.
        if (u.kind == emu::unit_kind::poll && emu::id_text(u.poll_id().data()) == "ST3")
            ln.arrive_after(500, emu::frame_bytes(short_reply(3, 3)));
        return {};
    };
    ASSERT_EQ(tvk_stopreq(), 0);
    int32_t pos = 1;
    ASSERT_EQ(tvk_polling(&pos, 16), TVK_STOPPED);
    // Makes sure the case is real: ST1's reply must be lying in the queue, or the next call would
    // prove nothing.
    ASSERT_GT(line.input_waiting(), 0u);

    // The position is still 1, so ST1 is polled again. The stations use different status values,
    // so a reply credited to the wrong one would show: a shifted queue would give ST2 the status
    // 1.
    EXPECT_EQ(tvk_polling(&pos, 16), 2);
    auto list = records();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(id_of(list[0]), "ST1");
    EXPECT_EQ(list[0].status, 1);
    EXPECT_EQ(id_of(list[1]), "ST2");
    EXPECT_EQ(list[1].status, 2);
    line.advance(1000);  // ST3's late reply is in the queue now

    // ST3's old frame now waits in front of this round. Read as the answer to the first poll, it
    // would give ST1 the status 3.
    EXPECT_EQ(tvk_polling(&pos, 16), 2);
    list = records();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(id_of(list[0]), "ST1");
    EXPECT_EQ(list[0].status, 1);
    EXPECT_EQ(id_of(list[1]), "ST2");
    EXPECT_EQ(list[1].status, 2);
}

TEST_F(polling_test, RingThatCannotComeBackEndsAfterOnePollPerId) {
    // An empty ID in the middle: from position 3 the ring goes on at 1 and
    // turns back to 1 at the empty entry, never meeting position 3 again.
    add_ids({"A", "", "C"});
    int32_t pos = 3;
    // Three IDs allow three polls. C at 3 is followed by A at 1; position 2 is empty, so A comes
    // again. Then the limit ends the call, with the position turned back to 1.
    EXPECT_EQ(tvk_polling(&pos, 16), 0);
    EXPECT_EQ(station.polled_ids(), (strings{"C", "A", "A"}));
    EXPECT_EQ(pos, 1);
}

TEST_F(polling_test, StationsThatRefuseOrSendDamagedFramesCountAsNotAnswered) {
    add_ids({"R1", "R2", "R3"});
    emu::bytes damaged = emu::frame_bytes(short_reply(1, 1));
    // The last byte of a frame is its block check, so one changed bit there makes the check fail
    // and leaves the message itself intact.
    damaged.back() ^= 0x01;
    station.on_unit = [&](const emu::unit &u, vline::line &) -> emu::bytes {
        if (u.kind != emu::unit_kind::poll) return {};
        const std::string id = emu::id_text(u.poll_id().data());
        if (id == "R1") return emu::control_bytes(ACK);  // a control sequence is a refusal
        if (id == "R2") return damaged;                    // asked again with NAK, always damaged
        return {};
    };
    station.answer_poll("R3", short_reply(3, 3));
    int32_t pos = 1;
    // Only R3 counts. The refusal and the damaged frames neither end the round nor leave an error,
    // so the call reaches position 3 and comes back to 1.
    EXPECT_EQ(tvk_polling(&pos, 16), 1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(tvk_geterrinf(), 0);
    const auto list = records();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(id_of(list[0]), "R3");
}

TEST_F(polling_test, PollThatCannotBeSentFailsAtThatStation) {
    add_five();
    ASSERT_EQ(tvk_close(), 0);
    int32_t pos = 2;
    // The arguments are valid, so the call gets as far as sending and fails there. Unlike a silent
    // station, a failed send ends the round at once, and the position stays on the station whose
    // poll did not go out.
    EXPECT_EQ(tvk_polling(&pos, 16), TVK_FAILED);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(lk().link_state, ST_IDLE);
    EXPECT_EQ(lk().run_status, RUN_FAILED);
    EXPECT_TRUE(line.sent().empty());
}

TEST_F(polling_test, RecordsReadBackInOrderAndFirstStartsOver) {
    add_five();
    for (const char *id : {"ST1", "ST2", "ST3"}) station.answer_poll(id, short_reply(static_cast<uint8_t>(id[2]), 0));
    int32_t pos = 1;
    ASSERT_EQ(tvk_polling(&pos, 16), 3);
    tvk_cinf r{};
    ASSERT_EQ(tvk_getcinffirst(&r), 0);
    EXPECT_EQ(id_of(r), "ST1");
    ASSERT_EQ(tvk_getcinfnext(&r), 0);
    EXPECT_EQ(id_of(r), "ST2");
    // Called while the cursor is in the middle of the list: first goes back to the start, and next
    // then has to deliver ST2 again before ST3.
    ASSERT_EQ(tvk_getcinffirst(&r), 0);  // starts over
    EXPECT_EQ(id_of(r), "ST1");
    ASSERT_EQ(tvk_getcinfnext(&r), 0);
    ASSERT_EQ(tvk_getcinfnext(&r), 0);
    EXPECT_EQ(id_of(r), "ST3");
    EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);
    // Asking again past the end gives the same answer; the cursor does not wrap to the first
    // record.
    EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);
    EXPECT_EQ(tvk_getcinfnext(nullptr), TVK_BAD_ARGUMENT);
    EXPECT_EQ(tvk_getcinffirst(nullptr), TVK_BAD_ARGUMENT);
}

// ---- The record pool ---------------------------------------------------------

// An allocator that refuses its n-th request and counts what is still held.
struct counting_allocator {
    static inline int fail_at = 0;  // 0: never
    // Counts from the last reset and is raised before the comparison, so fail_at = 1 refuses the
    // very first request. The counters are static because the allocator functions have no object
    // to keep them in.
    static inline int calls = 0;
    static inline int live = 0;
    static void *alloc(size_t n) {
        // A refused request counts as a call but not as live, so live goes back to 0 exactly when
        // what was handed out has been released.
        if (++calls == fail_at) return nullptr;
        ++live;
        return pool_alloc_zeroed(n);
    }
    static void release(void *p) {
        // Releasing null is allowed and must not be counted, or live would fall below what is
        // really held.
        if (p) --live;
        pool_free(p);
    }
};

class pool_test : public polling_test {
protected:
    void SetUp() override {
        polling_test::SetUp();
        // The pool in place came from the old allocator and has to go back to it, so it is
        // released before the swap. The test then starts without a pool. fail_at is not reset
        // here, so a test that needs a working pool sets it to 0 itself.
        cinf_pool_release(dl());
        saved_ = dl().station.allocator;
        dl().station.allocator = {counting_allocator::alloc, counting_allocator::release};
        counting_allocator::calls = 0;
        counting_allocator::live = 0;
    }
    void TearDown() override {
        // The same order in reverse: the counted pool is released while the counting allocator is
        // still set, then the saved one returns and makes a new pool for what runs afterwards.
        cinf_pool_release(dl());
        dl().station.allocator = saved_;
        cinf_pool_create(dl());
        polling_test::TearDown();
    }
    cinf_pool_allocator saved_{};
};

TEST_F(pool_test, PoolMakesOneNodeAndOneRecordPerStationRecord) {
    counting_allocator::fail_at = 0;
    ASSERT_EQ(cinf_pool_create(dl()), RESULT_OK);
    // Two allocations per station record, one for the list node and one for the record it carries.
    EXPECT_EQ(counting_allocator::live, 2 * CINF_POOL_SIZE);
    EXPECT_EQ(cinf_pool_create(dl()), RESULT_OK) << "a second create keeps the pool";
    EXPECT_EQ(counting_allocator::live, 2 * CINF_POOL_SIZE);
    cinf_pool_release(dl());
    EXPECT_EQ(counting_allocator::live, 0);
    EXPECT_FALSE(cinf_pool_present(dl()));
}

TEST_F(pool_test, AllocationFailureReleasesWhatWasMadeAndPollingFails) {
    // Refuses the first, second, third and very last request, so the cleanup is tried with nothing
    // made, with one or two pieces made and with a pool one piece short of complete.
    for (int fail_at : {1, 2, 3, 2 * CINF_POOL_SIZE}) {
        SCOPED_TRACE(fail_at);
        counting_allocator::fail_at = fail_at;
        // fail_at counts from here, so requests made in the round before must not be included.
        counting_allocator::calls = 0;
        EXPECT_EQ(cinf_pool_create(dl()), RESULT_FAILED);
        EXPECT_EQ(counting_allocator::live, 0);
        EXPECT_FALSE(cinf_pool_present(dl()));
    }
    add_five();
    station.answer_poll("ST1", short_reply(1, 1));
    line.clear_sent();
    int32_t pos = 1;
    // The call counter has already reached fail_at, so a create attempted now would succeed.
    // TVK_FAILED therefore also shows that polling does not make a missing pool itself, and it
    // gives up before sending a poll.
    EXPECT_EQ(tvk_polling(&pos, 16), TVK_FAILED);
    EXPECT_EQ(pos, 1);
    EXPECT_TRUE(line.sent().empty());
    tvk_cinf r{};
    EXPECT_EQ(tvk_getcinffirst(&r), TVK_NO_RECORD);
    EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);
    // Bad arguments are still bad arguments.
    EXPECT_EQ(tvk_polling(&pos, 0), TVK_BAD_ARGUMENT);
}

TEST_F(pool_test, ReleaseEmptiesTheList) {
    counting_allocator::fail_at = 0;
    ASSERT_EQ(cinf_pool_create(dl()), RESULT_OK);
    add_five();
    station.answer_poll("ST1", short_reply(1, 1));
    int32_t pos = 1;
    ASSERT_EQ(tvk_polling(&pos, 16), 1);
    cinf_pool_release(dl());
    tvk_cinf r{};
    // The list is made of pool nodes, so it has to be emptied with the pool; otherwise first would
    // read released memory.
    EXPECT_EQ(tvk_getcinffirst(&r), TVK_NO_RECORD);
    EXPECT_EQ(counting_allocator::live, 0);
}

// ---- With emulated stations on the line ----------------------------------------

class polling_emulator_test : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_station_state();
    }
    size_t add_station(emu::station_config cfg) {
        // The ID is read before cfg is moved from; after the move its content could not be relied
        // on. The index returned is the emulator's own and differs from the table position once an
        // ID without a station is added.
        EXPECT_EQ(tvk_idtbladd(cfg.id.c_str()), 0);
        return stations.add_station(std::move(cfg));
    }
    static std::string id_of(const tvk_cinf &r) { return emu::id_text(r.station_id); }
    static emu::station_config station(const char *id, emu::reply_form form = emu::reply_form::long21) {
        emu::station_config cfg;
        cfg.id = id;
        cfg.form = form;
        return cfg;
    }
    // The station's first poll reply meets the fault.
    static emu::station_config with_fault(emu::station_config cfg, emu::fault_kind kind) {
        // Ties the fault to the poll reply and leaves the rest of the rule at its defaults, under
        // which it strikes once.
        emu::fault_rule rule;
        rule.kind = kind;
        rule.point = emu::fault_point::poll_reply;
        cfg.faults.push_back(rule);
        return cfg;
    }

    // Declared before peer, which is built from it: members are constructed in this order and
    // destroyed in reverse.
    emu::line_emulator stations;
    emu::virtual_line_peer peer{line, stations};
};

TEST_F(polling_emulator_test, RoundOverStationsOfBothReplyForms) {
    emu::station_config st1 = station("ST1");
    st1.status = 3;
    st1.kind = 2;
    st1.file_count = -2;
    st1.total_bytes = 123456;
    const size_t i1 = add_station(st1);
    ASSERT_EQ(tvk_idtbladd("GONE"), 0);  // in the table, not on the line
    emu::station_config st2 = station("ST2", emu::reply_form::short22);
    st2.status = 0x41;
    st2.kind = 10;
    st2.flag20 = true;
    const size_t i2 = add_station(st2);
    emu::station_config st3 = station("ST3", emu::reply_form::short22);
    st3.status = 7;
    st3.kind = 5;
    const size_t i3 = add_station(st3);
    emu::station_config st4 = station("ST4");
    // Sets no count or total: the poll reply takes them from the served file, 1 file and 300
    // bytes.
    st4.files.push_back(emu::served_file{"A.TXT", emu::bytes(300, 0x41), {}});
    const size_t i4 = add_station(st4);

    // Position 2 is GONE, which stays silent, so the answers come in the order ST2, ST3, ST4 and,
    // after the wrap, ST1. The table of expected records follows that order.
    int32_t pos = 2;
    EXPECT_EQ(tvk_polling(&pos, 16), 4);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(tvk_geterrinf(), 0);
    for (size_t i : {i1, i2, i3, i4}) EXPECT_EQ(stations.store(i).polls_answered, 1) << i;

    struct expected {
        const char *id;
        int32_t status, file_count, total_bytes, reply_form, kind;
    } const want[] = {
        {"ST2", 0x41, 0, 0, 255, 10},
        {"ST3", 7, 0, 0, 1, 5},
        {"ST4", 0, 1, 300, 0, 0},
        {"ST1", 3, -2, 123456, 0, 2},
    };
    tvk_cinf r{};
    for (size_t k = 0; k < std::size(want); ++k) {
        SCOPED_TRACE(want[k].id);
        // The first row restarts the list and the later ones step on, so the loop checks the order
        // as well as the values.
        ASSERT_EQ(k == 0 ? tvk_getcinffirst(&r) : tvk_getcinfnext(&r), 0);
        EXPECT_EQ(id_of(r), want[k].id);
        EXPECT_EQ(r.status, want[k].status);
        EXPECT_EQ(r.file_count, want[k].file_count);
        EXPECT_EQ(r.total_bytes, want[k].total_bytes);
        EXPECT_EQ(r.reply_form, want[k].reply_form);
        EXPECT_EQ(r.kind, want[k].kind);
    }
    EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);
}

TEST_F(polling_emulator_test, DamagedReplyIsAskedForAgainLostOrRefusedOnesAreNotAnswers) {
    add_station(with_fault(station("A"), emu::fault_kind::corrupt));
    add_station(with_fault(station("B"), emu::fault_kind::silent));
    add_station(with_fault(station("C"), emu::fault_kind::eot));
    emu::station_config d = station("D");
    d.status = 4;
    add_station(d);

    int32_t pos = 1;
    // The damaged reply of A is asked for again and arrives whole, so A counts along with D. The
    // silence of B and the EOT of C are not repeated and make no record.
    EXPECT_EQ(tvk_polling(&pos, 16), 2);
    EXPECT_EQ(pos, 1);
    tvk_cinf r{};
    ASSERT_EQ(tvk_getcinffirst(&r), 0);
    EXPECT_EQ(id_of(r), "A");
    ASSERT_EQ(tvk_getcinfnext(&r), 0);
    EXPECT_EQ(id_of(r), "D");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(tvk_getcinfnext(&r), TVK_NO_RECORD);

    // The faults were one-offs: the next round hears all four.
    EXPECT_EQ(tvk_polling(&pos, 16), 4);
}

}  // namespace
}  // namespace tvk::test
