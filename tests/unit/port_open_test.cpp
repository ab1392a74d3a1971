// tvk_open and tvk_close on the virtual line.
#include <gtest/gtest.h>

#include <cstring>

#include "port/settings.h"
#include "tests/support/port_fixture.h"
#include "tests/support/line_access.h"
#include "tests/support/port_probe.h"

namespace tvk {
namespace {

using test::default_settings;
using open_test = test::vline_test;
using step = vline::line::open_step;

// Compares the raw bytes of the whole record, so a change to a reserved field counts as a
// difference too.
bool same(const tvk_comprm &a, const tvk_comprm &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct boundary_case {
    // Position of the setting counted in int32_t steps from baud_index: 3 is the stop bits, 4 the
    // poll timeout, 5 the reply timeout, 6 the retry limit. The rows depend on the declaration
    // order of tvk_comprm, so a field inserted there shifts them.
    int field;
    int32_t value;
    int32_t result;
};
// The timeouts are tried on both sides of each limit: field 4 refuses 29 and 301 but takes 30 and
// 300. A value out of range gives -15.
constexpr boundary_case boundary_cases[] = {
    {3, 0, -15},    {3, 1, 0},       {3, 2, 0},     {3, 3, -15},
    {4, 29, -15},   {4, 30, 0},      {4, 300, 0},   {4, 301, -15},
    {5, 499, -15},  {5, 500, 0},     {5, 10000, 0}, {5, 10001, -15},
    {6, 0, 0},      {6, 99, 0},      {6, 100, -15}, {0, 5, -15},
    {1, 2, -15},    {2, 3, -15},     {0, -1, -15},
};

TEST_F(open_test, SettingBoundaries) {
    for (const auto &c : boundary_cases) {
        tvk_comprm s = default_settings();
        (&s.baud_index)[c.field] = c.value;
        s.reserved1 = 17;  // rewritten only when the open accepts the settings
        // Taken after reserved1 is set, so the comparison below also catches a refused open that
        // rewrote the 17.
        const tvk_comprm before = s;
        const int32_t r = tvk_open(1, &s);
        EXPECT_EQ(r, c.result) << "field " << c.field << " value " << c.value;
        if (r == 0) {
            ASSERT_NE(port_get(dl()), nullptr);
            EXPECT_EQ(s.reserved1, 0);
            // The port record holds twice the caller's value: 500 becomes 1000 ms.
            EXPECT_EQ(dl().port.record.reply_timeout_ms, 2u * static_cast<uint32_t>(s.reply_timeout));
            // Without this close the next row would be refused as a second open, whatever its
            // value.
            EXPECT_EQ(tvk_close(), 0);
        } else {
            EXPECT_TRUE(same(s, before)) << "the caller's record is unchanged";
            EXPECT_EQ(port_get(dl()), nullptr);
            EXPECT_FALSE(line.device_open()) << "the device was closed again";
        }
    }
}

// Three settings at their upper limits: only the reply timeout is doubled, 10000 to 20000, while
// the poll timeout and retry limit arrive unchanged.
TEST_F(open_test, LongestReplyTimeoutGivesTwentySecondDeadline) {
    tvk_comprm s = default_settings();
    s.reply_timeout = 10000;
    s.poll_timeout = 300;
    s.retry_limit = 99;
    ASSERT_EQ(tvk_open(2, &s), 0);
    EXPECT_EQ(dl().port.record.reply_timeout_ms, 20000u);
    EXPECT_EQ(dl().port.record.poll_timeout_ms, 300u);
    EXPECT_EQ(dl().port.record.retry_limit, 99u);
    EXPECT_EQ(line.opened_index(), 2);
}

TEST_F(open_test, ReservedFieldsRewrite) {
    struct {
        // In these rows a reserved value above 16 comes back as 0, while 16 itself and negative
        // values are kept.
        int32_t r1, r2, out1, out2;
    } cases[] = {{17, 16, 0, 16}, {-3, 1000, -3, 0}, {16, -1, 16, -1}};
    for (const auto &c : cases) {
        tvk_comprm s = default_settings();
        s.reserved1 = c.r1;
        s.reserved2 = c.r2;
        ASSERT_EQ(tvk_open(0, &s), 0);
        EXPECT_EQ(s.reserved1, c.out1);
        EXPECT_EQ(s.reserved2, c.out2);
        ASSERT_EQ(tvk_close(), 0);
    }
    // The out-of-range parity makes the open fail, so even values it would otherwise rewrite stay
    // as they were.
    tvk_comprm bad = default_settings();
    bad.parity = 3;
    bad.reserved1 = bad.reserved2 = 17;
    EXPECT_EQ(tvk_open(0, &bad), -15);
    EXPECT_EQ(bad.reserved1, 17);
    EXPECT_EQ(bad.reserved2, 17);
}

// A bad index gives -1 and null settings give -15; opened_index() staying at -1 shows that the
// line was never reached.
TEST_F(open_test, BadIndexOrNullSettingsTouchNoDevice) {
    tvk_comprm s = default_settings();
    EXPECT_EQ(tvk_open(4, &s), -1);
    EXPECT_EQ(tvk_open(-1, &s), -1);
    EXPECT_EQ(tvk_open(0, nullptr), -15);
    EXPECT_EQ(line.opened_index(), -1);
    EXPECT_FALSE(line.device_open());
    EXPECT_EQ(port_get(dl()), nullptr);
}

TEST_F(open_test, AfterOpenRtsDroppedDtrAssertedQueuesPurged) {
    // Leftovers of an earlier session, set so that the zeros checked below must come from the open
    // itself.
    dl().control.error_word = ERR_PROTO;
    dl().control.stop_flag.store(-1);
    static const char name[] = "A.TXT";
    show_file_name(dl(), name);
    // By position: baud index 4 is 19200, data bits index 1 is 7 bits, then parity 1 and 2 stop
    // bits.
    tvk_comprm s{4, 1, 1, 2, 30, 500, 0, 0, 0};
    // With the 8N1 restriction on, these settings would be refused with -1.
    line.accept_only_8n1(false);
    ASSERT_EQ(tvk_open(0, &s), 0);
    EXPECT_FALSE(line.rts());
    EXPECT_TRUE(line.dtr());
    // Must stop the test when the log is empty, because back() needs an entry. The last entry
    // shows that RTS was actively switched off.
    ASSERT_FALSE(line.rts_log().empty());
    EXPECT_FALSE(line.rts_log().back().on);
    EXPECT_EQ(line.purges_tx(), 1);
    EXPECT_EQ(line.purges_rx(), 1);
    EXPECT_EQ(line.applied().baud_rate, 19200u);
    EXPECT_EQ(line.applied().data_bits, 7u);
    EXPECT_EQ(line.applied().parity, 1u);
    EXPECT_EQ(line.applied().stop_bits, 2u);
    EXPECT_EQ(dl().control.stop_flag.load(), 0);
    EXPECT_EQ(dl().control.error_word, 0u);
    char shown[256];
    tvk_getcomfname(shown);
    EXPECT_STREQ(shown, "") << "no file name shown";
}

TEST_F(open_test, SecondOpenFailsAndFirstKeepsWorking) {
    ASSERT_EQ(open_port(), 0);
    tvk_comprm other = default_settings();
    // Differs from the first open in both index and baud rate, so any trace of the second one
    // would show in the checks below.
    other.baud_index = 0;
    EXPECT_EQ(tvk_open(1, &other), -1);
    EXPECT_EQ(line.opened_index(), 0);
    EXPECT_EQ(line.applied().baud_rate, 9600u);
    ASSERT_NE(port_get(dl()), nullptr);
    EXPECT_EQ(test::put_byte(dl(), 0x42), 0);
    ASSERT_EQ(line.sent_bytes(), vline::bytes{0x42});
}

TEST_F(open_test, CloseTwice) {
    EXPECT_EQ(tvk_close(), -1);
    ASSERT_EQ(open_port(), 0);
    EXPECT_EQ(tvk_close(), 0);
    EXPECT_FALSE(line.device_open());
    EXPECT_EQ(port_get(dl()), nullptr);
    EXPECT_EQ(tvk_close(), -1);
    EXPECT_EQ(open_port(), 0) << "a closed port opens again";
}

struct refuse_case {
    // The step of the open that the virtual line is told to fail.
    step refused;
    int32_t result;
};
constexpr refuse_case refuse_cases[] = {
    {step::device, -1},
    {step::read_state, -1},
    {step::apply_state, -1},
    {step::event, -5005},
};

TEST_F(open_test, EveryRefusedStepLeavesNothingOpen) {
    for (const auto &c : refuse_cases) {
        // Both values are set again each round because the successful open at the end of the loop
        // clears them.
        dl().control.error_word = ERR_NORESP;
        dl().control.stop_flag.store(-1);
        line.refuse(c.refused, true);
        EXPECT_EQ(open_port(), c.result);
        EXPECT_FALSE(line.device_open());
        EXPECT_EQ(port_get(dl()), nullptr);
        EXPECT_EQ(dl().port.record.is_open, 0u);
        EXPECT_EQ(dl().control.error_word, ERR_NORESP) << "a failed open leaves the status alone";
        EXPECT_NE(dl().control.stop_flag.load(), 0);
        EXPECT_EQ(test::put_byte(dl(), 1), IO_NOT_OPEN);
        // The refusal stays in force until it is lifted, so the second open would otherwise fail
        // the same way.
        line.refuse(c.refused, false);
        EXPECT_EQ(open_port(), 0) << "the next open starts clean";
        EXPECT_EQ(tvk_close(), 0);
    }
}

// These values are within range, so the result is the device's -1 and not the -15 of a bad
// setting.
TEST_F(open_test, SettingsTheDeviceCannotTake) {
    line.accept_only_8n1(true);
    tvk_comprm s = default_settings();
    s.data_bits_index = 1;
    EXPECT_EQ(tvk_open(0, &s), -1);
    EXPECT_FALSE(line.device_open());
    s = default_settings();
    s.parity = 2;
    EXPECT_EQ(tvk_open(0, &s), -1);
    // The default settings still open under the restriction, and the two refusals before left
    // nothing in the way.
    EXPECT_EQ(open_port(), 0);
}

}  // namespace
}  // namespace tvk
