// Library control: stop request, error word, file name, progress messages,
// and the posted-message queue that carries them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/port_fixture.h"
#include "tests/support/line_access.h"

namespace tvk {
namespace {

// Exercises the library's stop flag, error word, shown file name and message queue by calling the
// exported functions and the internal ones on the same state behind dl(). Progress goes through
// two steps: a post only queues a message, and a later pump on the test's own thread hands it to
// the installed procedure, which copies it into the inbox. A test therefore installs its procedure
// before posting, and pumps before it looks at the inbox.
struct posted {
    uintptr_t window;
    uint32_t message;
    uint32_t wparam;
    int32_t lparam;
};
// Global because the message procedure is a plain function pointer with no context argument; SetUp
// empties it for each test.
std::vector<posted> inbox;
void record_proc(uintptr_t w, uint32_t m, uint32_t wp, int32_t lp) { inbox.push_back({w, m, wp, lp}); }

class control : public ::testing::Test {
protected:
    // The order matters: with the procedure removed first, the pump discards leftovers instead of
    // delivering them, and the inbox is cleared last.
    void SetUp() override {
        test::reset_port_and_control();
        tvk_setmsgproc(nullptr);
        tvk_pumpmsgs();  // nothing left from an earlier test
        inbox.clear();
    }
    // Keeps messages of later tests from reaching a procedure of this file.
    void TearDown() override { tvk_setmsgproc(nullptr); }
};

TEST_F(control, StopRequestIsTakenOnce) {
    EXPECT_EQ(take_stop_request(dl()), 0);
    EXPECT_EQ(tvk_stopreq(), 0);
    // A pending request is held as -1, while taking it reports 1 and clears it, so the next take
    // gives 0.
    EXPECT_EQ(dl().control.stop_flag.load(), -1);
    EXPECT_TRUE(stop_requested(dl()));
    EXPECT_EQ(take_stop_request(dl()), 1);
    EXPECT_FALSE(stop_requested(dl()));
    EXPECT_EQ(take_stop_request(dl()), 0);
}

TEST_F(control, ErrorWordReadWithoutClearingAndResetPerCall) {
    set_error(dl(), ERR_FOPEN);
    set_error(dl(), ERR_FREAD);
    EXPECT_EQ(tvk_geterrinf(), 0x3000);
    EXPECT_EQ(tvk_geterrinf(), 0x3000);
    static const char name[] = "FILE.BIN";
    show_file_name(dl(), name);
    reset_call_status(dl());
    EXPECT_EQ(tvk_geterrinf(), 0);
    char shown[256];
    tvk_getcomfname(shown);
    EXPECT_STREQ(shown, "") << "no file name shown";
}

// Only the exchange calls reset the error word: the table, the record list,
// tvk_close and the control functions leave the cause of a failure readable.
TEST_F(control, ErrorWordSurvivesTheCallsThatDoNotReset) {
    // Two causes are set directly in the word, so losing either one in the calls below would show
    // in the final comparison.
    dl().control.error_word = ERR_NORESP | ERR_PROTO;
    char id[8];
    tvk_cinf record{};
    EXPECT_EQ(tvk_idtbladd("ST1"), 0);
    EXPECT_EQ(tvk_idtblgetid(0, id), 0);
    EXPECT_EQ(tvk_idtblgetidno(), 1);
    EXPECT_EQ(tvk_idtblclr(), 0);
    EXPECT_NE(tvk_getcinffirst(&record), 0);
    EXPECT_NE(tvk_getcinfnext(&record), 0);
    // No port is open here, so the close fails with -1, and even a failing call must leave the
    // word alone.
    EXPECT_EQ(tvk_close(), -1);
    EXPECT_EQ(tvk_sethwnd(1, 2), 0);
    EXPECT_EQ(tvk_getcomfname(id), 0);
    EXPECT_EQ(tvk_stopreq(), 0);
    EXPECT_EQ(tvk_geterrinf(), static_cast<int32_t>(ERR_NORESP | ERR_PROTO));
    EXPECT_EQ(tvk_geterrinf(), static_cast<int32_t>(ERR_NORESP | ERR_PROTO));
    // Takes back the request that tvk_stopreq raised above.
    take_stop_request(dl());
}

TEST_F(control, FileNameCopy) {
    EXPECT_EQ(tvk_getcomfname(nullptr), -15);
    char out[300];
    // The filler shows that an empty name is really written as a NUL, not merely found in a zeroed
    // buffer.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tvk_getcomfname(out), 0);
    EXPECT_STREQ(out, "") << "no file in transfer";

    static const char name[] = "FIRMWARE.MOT";
    show_file_name(dl(), name);
    EXPECT_EQ(tvk_getcomfname(out), 0);
    EXPECT_STREQ(out, "FIRMWARE.MOT");

    // A name without its NUL within 255 characters is cut: 255 and the NUL.
    static char longname[290];
    // Gives 289 characters and a NUL, well over the limit: the copy fills indexes 0 to 254, puts
    // its NUL at 255 and leaves index 256 as it was.
    std::memset(longname, 'n', sizeof longname - 1);
    longname[sizeof longname - 1] = '\0';
    show_file_name(dl(), longname);
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(tvk_getcomfname(out), 0);
    EXPECT_EQ(std::strlen(out), 255u);
    EXPECT_EQ(out[256], 'x') << "nothing written past 256 bytes";
}

struct percent_case {
    int32_t done, total;
    uint32_t percent;
};
// Percentages round down (199 of 200 is 99.5, giving 99), may exceed 100, and are 0 for a total of
// 0. The product needs more than 32 bits: 30000000 * 100 is already beyond int32_t. In the last
// row, 66666666666 less 15 * 2^32 leaves 2242157226.
constexpr percent_case percent_cases[] = {
    {0, 200, 0},     {50, 200, 25},  {199, 200, 99},   {200, 200, 100},
    {300, 200, 150}, {1, 3, 33},     {30000000, 40000000, 75},
    {2000000000, 2000000001, 99},    {0, 0, 0},  {5, 0, 0},
    // 66,666,666,666 % is more than 32 bits: truncated when sent.
    {2000000000, 3, 2242157226u},
};

TEST_F(control, ProgressPercentage) {
    for (const auto &c : percent_cases)
        EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << " of " << c.total;
}

TEST_F(control, ProgressMessagesCarryLow16BitsOfTheMessageNumber) {
    tvk_setmsgproc(record_proc);
    // 0xABC0401 is wider than 16 bits; its low half, 0x0401, is what gets stored and later
    // delivered.
    EXPECT_EQ(tvk_sethwnd(0x1234, 0xABC0401), 0);
    EXPECT_EQ(dl().control.progress_message, 0x0401);
    progress_start(dl(), 200);
    post_progress(dl());
    dl().control.progress_record.done = 50;
    post_progress(dl());
    dl().control.progress_record.done = 200;
    post_progress(dl());
    EXPECT_TRUE(inbox.empty()) << "posted, not sent: delivered at the next pump";
    pump_line_messages(dl());
    // Stops the test here if the count is wrong, since the loop below indexes three entries.
    ASSERT_EQ(inbox.size(), 3u);
    const uint32_t want_wp[3] = {0, 25, 100};
    const int32_t want_lp[3] = {0, 50, 200};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(inbox[i].window, 0x1234u);
        EXPECT_EQ(inbox[i].message, 0x0401u);
        EXPECT_EQ(inbox[i].wparam, want_wp[i]);
        EXPECT_EQ(inbox[i].lparam, want_lp[i]);
    }
}

// Covers both orders: a message posted before a procedure is set, and one posted under a procedure
// that is removed before the pump. Setting a procedure again brings back neither.
TEST_F(control, MessagesWithoutAProcAreDropped) {
    post_window_message(dl().control.messages, 1, 2, 3, 4);
    tvk_setmsgproc(record_proc);
    EXPECT_EQ(tvk_pumpmsgs(), 0);
    EXPECT_TRUE(inbox.empty());
    post_window_message(dl().control.messages, 5, 6, 7, 8);
    tvk_setmsgproc(nullptr);
    EXPECT_EQ(tvk_pumpmsgs(), 0) << "queued messages are lost when the proc goes";
    tvk_setmsgproc(record_proc);
    EXPECT_EQ(tvk_pumpmsgs(), 0);
    EXPECT_TRUE(inbox.empty());
}

// A message procedure that posts again and calls back into the library.
int reentries = 0;
// Posts only on wparam 1, and what it posts carries 2, so the pump cannot be fed forever.
void stopping_proc(uintptr_t w, uint32_t m, uint32_t wp, int32_t lp) {
    inbox.push_back({w, m, wp, lp});
    if (wp == 1) {
        post_window_message(dl().control.messages, w, m, 2, lp);
        tvk_stopreq();
        ++reentries;
    }
}

TEST_F(control, QueueDeliversInOrderIncludingWhatTheProcPosts) {
    reentries = 0;
    tvk_setmsgproc(stopping_proc);
    for (uint32_t i = 0; i < 3; ++i) post_window_message(dl().control.messages, 9, 100, i, static_cast<int32_t>(i));
    // Three are posted as 0, 1, 2; handling 1 appends another 2 behind them, and the same pump
    // delivers and counts it, giving 0, 1, 2, 2.
    EXPECT_EQ(tvk_pumpmsgs(), 4);
    ASSERT_EQ(inbox.size(), 4u);
    const uint32_t order[4] = {0, 1, 2, 2};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(inbox[i].wparam, order[i]);
    EXPECT_EQ(reentries, 1);
    EXPECT_TRUE(stop_requested(dl())) << "the proc's stop request is seen at once";
    EXPECT_EQ(tvk_pumpmsgs(), 0);
}

TEST_F(control, FullQueueRefusesFurtherPosts) {
    tvk_setmsgproc(record_proc);
    // More posts than the queue holds. The exact capacity is left open; what counts is that the
    // earliest messages survive and the later ones are refused, so each wparam equals its position
    // in the inbox.
    for (uint32_t i = 0; i < 5000; ++i) post_window_message(dl().control.messages, 1, 1, i, 0);
    const int32_t delivered = tvk_pumpmsgs();
    EXPECT_GT(delivered, 0);
    EXPECT_LT(delivered, 5000);
    ASSERT_EQ(inbox.size(), static_cast<size_t>(delivered));
    for (size_t i = 0; i < inbox.size(); ++i) ASSERT_EQ(inbox[i].wparam, i) << "the first ones, in order";
}

}  // namespace
}  // namespace tvk
