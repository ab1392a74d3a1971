// The collector's decisions that stand alone: what a send's outcome makes of
// its file, when a file's last block may have left, which names may be
// queued, times, the journal's schema and pruning, a subscriber that falls
// behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tarvik32.h"
#include "tests/support/temp_dir.h"
#include "tools/collector/clock.h"
#include "tools/collector/config.h"
#include "tools/collector/deliver.h"
#include "tools/collector/events.h"
#include "tools/collector/journal.h"
#include "tools/collector/names.h"
#include "tools/collector/schema.h"

namespace tvk::collector {
namespace {

// Checks, one by one, collector decisions that need no serial line: judging a send from its result
// code, error word, progress and attempt count, telling whether the next block may end a file,
// vetting file names and station IDs, and converting times. These are calls with fixed inputs, the
// send cases coming from a table that one loop walks. The journal tests instead each open an
// SQLite file under the fixture's temporary directory, and the last one puts an event bus on top,
// so that a subscriber's bounded queue can be compared with what the journal kept.
struct verdict_case {
    const char *what;
    int32_t result;
    uint32_t error_word;
    bool acked_by_progress, last_block_possible;
    int attempts;
    send_verdict expected;
};

constexpr uint32_t NORESP = TVK_ERR_NORESP, LINEGONE = TVK_ERR_LINEGONE, FOPEN = TVK_ERR_FOPEN;

// Several rows differ from a neighbour in one input, which shows what decides. With TVK_STOPPED
// and no acknowledgement by progress, last_block_possible alone turns returned into in_doubt. The
// final row has acked_by_progress set but a plain failure, so it is returned and not sent.
const verdict_case VERDICTS[] = {
    {"acknowledged", TVK_OK, 0, false, true, 1, send_verdict::sent},
    {"stopped after its last acknowledgement", TVK_STOPPED, 0, true, true, 1, send_verdict::sent},
    {"stopped before its last block", TVK_STOPPED, 0, false, false, 1, send_verdict::returned},
    {"stopped with its last block out", TVK_STOPPED, 0, false, true, 1, send_verdict::in_doubt},
    {"line gone before its last block", TVK_FAILED, LINEGONE, false, false, 1, send_verdict::returned},
    {"no answer, attempts used up", TVK_FAILED, NORESP, false, false, 3, send_verdict::failed},
    {"no answer to its last block", TVK_FAILED, NORESP, false, true, 1, send_verdict::in_doubt},
    {"the library could not open it", TVK_FAILED, FOPEN, false, false, 1, send_verdict::failed},
    {"gone from .sending", TVK_BAD_ARGUMENT, 0, false, false, 1, send_verdict::failed},
    {"progress at its end does not count without a stop", TVK_FAILED, NORESP, true, false, 1, send_verdict::returned},
};

TEST(SendVerdict, EachOutcomeOfACall) {
    // The closing 3 is the attempt limit: the NORESP row with attempts at 3 is failed, while rows
    // with attempts left can be returned for another try.
    for (const verdict_case &c : VERDICTS)
        EXPECT_EQ(judge_send(c.result, c.error_word, c.acked_by_progress, c.last_block_possible, c.attempts, 3),
                  c.expected)
            << c.what;
}

TEST(LastBlock, BinaryTextAndSRecords) {
    // A binary file: the next block (2048 bytes) is its last when at most that much is left.
    EXPECT_FALSE(next_block_may_be_last("A.BIN", 10000, 0, ""));
    // 10000 - 7951 leaves 2049 bytes, one more than a block holds; at 7952 exactly 2048 are left
    // and the answer flips.
    EXPECT_FALSE(next_block_may_be_last("A.BIN", 10000, 7951, ""));
    EXPECT_TRUE(next_block_may_be_last("A.BIN", 10000, 7952, ""));
    // An empty file has nothing left at offset 0, so its very first block already counts as the
    // last.
    EXPECT_TRUE(next_block_may_be_last("A.BIN", 0, 0, ""));
    // CONFIG.VQX: one line per block; the last while one line is left.
    const std::string text = "CONFIG.VQX\r\na=1\r\nb=2\r\n";
    // The three lines take 12, 5 and 5 bytes, 22 in all, so offsets 0, 12 and 17 are line starts
    // with three, two and one line left.
    const int64_t size = static_cast<int64_t>(text.size());
    EXPECT_FALSE(next_block_may_be_last("CONFIG.VQX", size, 0, text));
    EXPECT_FALSE(next_block_may_be_last("CONFIG.VQX", size, 12, text));
    EXPECT_TRUE(next_block_may_be_last("CONFIG.VQX", size, 17, text));
    EXPECT_TRUE(next_block_may_be_last("CONFIG.VQX", size + 1, 0, text)) << "text not as announced: assume the worst";
    // A .MOT's converted blocks: not known ahead.
    EXPECT_TRUE(next_block_may_be_last("PROG.MOT", 100000, 0, ""));
}

TEST(QueueNames, TheLibrarysRulesAndTheFoldersOwn) {
    for (const char *ok : {"A.BIN", "FIRMWARE.BIN", "CONFIG.VQX", "PROG.MOT", "NOEXT", "a.b", "X-1_2.D~T"})
        EXPECT_EQ(queue_name_problem(ok), "") << ok;
    // Each name is paired with words its refusal must contain, so a name turned down for the wrong
    // reason fails the test too.
    const std::pair<const char *, const char *> bad[] = {
        {"", "no name"},          {"../A.BIN", "without a path"}, {"A\\B.BIN", "without a path"},
        {"C:A.BIN", "without a path"}, {"NINECHARS.BIN", "8.3"},   {"A.BINX", "8.3"},
        {"A.B.C", "8.3"},         {".A", "dot"},                  {"A B.BIN", "space"},
        {"A\x01.BIN", "control"}, {"A?.BIN", "wildcard"},         {"[A].BIN", "wildcard"},
    };
    for (const auto &[name, words] : bad) EXPECT_NE(queue_name_problem(name).find(words), std::string::npos) << name;
}

TEST(StationIds, FolderNamesTheyMake) {
    // Six characters is the longest ID accepted: ST0001 passes and the seven of TOOLONG do not.
    // Separators, wildcards and a leading dot are refused because the ID becomes a folder name.
    for (const char *ok : {"ST0001", "A", "st-1_x", "#12"}) EXPECT_EQ(collector_station_id_problem(ok), "") << ok;
    for (const char *bad : {"", "TOOLONG", "..", ".A", "A/B", "A\\B", "A:B", "A B", "A*", "A\"B"})
        EXPECT_NE(collector_station_id_problem(bad), "") << bad;
}

TEST(Times, WrittenAndReadBack) {
    const int64_t t = 1714565004123;  // 2024-05-01T12:03:24.123Z
    EXPECT_EQ(iso8601(t), "2024-05-01T12:03:24.123Z");
    // The file stamp drops the milliseconds and the colons, so two times within one second give
    // the same stamp.
    EXPECT_EQ(file_stamp(t), "20240501T120324Z");
    int64_t back = 0;
    ASSERT_TRUE(parse_time(iso8601(t), back));
    EXPECT_EQ(back, t);
    // A date alone means midnight UTC, and a string of digits alone is taken as milliseconds since
    // 1970.
    ASSERT_TRUE(parse_time("2024-05-01", back));
    EXPECT_EQ(back, 1714521600000);
    ASSERT_TRUE(parse_time("2024-05-01T12:03:24Z", back));
    EXPECT_EQ(back, 1714565004000);
    ASSERT_TRUE(parse_time("1714565004123", back));
    EXPECT_EQ(back, t);
    for (const char *bad : {"", "yesterday", "2024-13-01", "2024-05-01T25:00:00Z", "2024-05-01Tnoon", "2024-05-01Zjunk"})
        EXPECT_FALSE(parse_time(bad, back)) << bad;
}

class JournalTest : public test::temp_dir_test {};

TEST_F(JournalTest, MadeAtTheLatestVersionAndOldRowsPruned) {
    journal j;
    std::string why;
    ASSERT_TRUE(j.open(path("j.sqlite"), why)) << why;
    EXPECT_EQ(j.schema_version(), SCHEMA_VERSION);
    event_row old, fresh;
    old.kind = fresh.kind = "test";
    old.message = fresh.message = "x";
    old.at = 1000;
    fresh.at = now_ms();
    j.add_event(old);
    j.add_event(fresh);
    exchange_record e;
    e.at = 1000;
    e.line = "north";
    e.kind = "poll";
    j.add_exchange(e);
    // The cutoff is one second ago. The event and the exchange, both at 1000 ms after the epoch,
    // fall before it, and the count of 2 covers both tables.
    EXPECT_EQ(j.prune(now_ms() - 1000), 2);
    std::vector<event_row> left = j.events(0, 10);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, fresh.id);
    EXPECT_EQ(j.integrity_check(), "ok");
    j.close();
    // Opened again: nothing to migrate, the rows as they were.
    ASSERT_TRUE(j.open(path("j.sqlite"), why)) << why;
    EXPECT_EQ(j.last_event_id(), fresh.id);
}

TEST_F(JournalTest, AFileThatIsNoJournalIsRefused) {
    // SQLite does not look at a file's header until it first reads the database, so open has to
    // touch the content to notice this one.
    write_file("j.sqlite", "this is not a database, it is a text file of some length........");
    journal j;
    std::string why;
    EXPECT_FALSE(j.open(path("j.sqlite"), why));
    EXPECT_NE(why.find("j.sqlite"), std::string::npos) << why;
}

TEST_F(JournalTest, ASubscriberThatFallsBehindIsToldSo) {
    journal j;
    std::string why;
    ASSERT_TRUE(j.open(path("j.sqlite"), why)) << why;
    event_bus bus(j);
    bus.set_log(false);
    // Room for three messages. Five are emitted, numbered 0 to 4, so 0 and 1 are dropped and 2, 3
    // and 4 wait.
    auto slow = bus.subscribe(3);
    for (int i = 0; i < 5; ++i) bus.emit("test", "north", "", "event " + std::to_string(i));
    bool overflowed = false;
    std::vector<bus_message> got = slow->wait(0, overflowed);
    EXPECT_TRUE(overflowed);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.front().body["message"], "event 2") << "the oldest are the ones dropped";
    EXPECT_EQ(got.back().id, j.last_event_id()) << "every event is in the journal all the same";
    // The flag is still true from the first call, so wait must write false itself: an overflow is
    // reported once, not for good.
    got = slow->wait(0, overflowed);
    EXPECT_FALSE(overflowed);
    EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace tvk::collector
