// The Win32 message pump of a line over the thread's real queue (under
// Wine): what it delivers, and when it skips a look because one found the
// queue empty just before (platform/pump_memo.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "control/control.h"
#include "platform/services.h"
#include "platform/timing_win32.h"
#include "tests/support/line_access.h"
#include "tests/support/port_fixture.h"

namespace tvk {
namespace {

constexpr UINT TEST_MESSAGE = WM_APP + 7;
std::vector<WPARAM> delivered;

LRESULT CALLBACK record_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == TEST_MESSAGE) {
        delivered.push_back(wp);
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

class win32_pump : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_port_and_control();
        WNDCLASSA wc{};
        wc.lpfnWndProc = record_proc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "tvk_pump_test";
        RegisterClassA(&wc);
        window = CreateWindowExA(0, "tvk_pump_test", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(window, nullptr);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
        delivered.clear();
    }
    void TearDown() override { DestroyWindow(window); }

    // The caller's (or another thread's) post, which the line knows nothing of.
    void post_from_outside(WPARAM tag) { ASSERT_TRUE(PostMessageA(window, TEST_MESSAGE, tag, 0)); }
    // A look that found the queue empty, pinned a minute ahead so that the
    // window it opens cannot close while the test runs.
    void pin_empty_look() {
        pump_saw_empty(dl().control.messages.memo, GetCurrentThreadId(), monotonic_us() + 60'000'000u);
    }

    HWND window = nullptr;
};

TEST_F(win32_pump, APumpDeliversWhatTheQueueHoldsAndRemembersItEmpty) {
    post_from_outside(1);
    post_from_outside(2);
    pump_line_messages(dl());
    EXPECT_EQ(delivered, (std::vector<WPARAM>{1, 2}));
    EXPECT_EQ(dl().control.messages.memo.thread, GetCurrentThreadId());
}

TEST_F(win32_pump, RightAfterAnEmptyLookAPumpLeavesAMessageFromOutsideForTheNextLook) {
    pin_empty_look();
    post_from_outside(3);
    pump_line_messages(dl());
    EXPECT_TRUE(delivered.empty()) << "the look was skipped";
    reset_call_status(dl());  // a call begins: its first pump looks
    pump_line_messages(dl());
    EXPECT_EQ(delivered, (std::vector<WPARAM>{3}));
}

TEST_F(win32_pump, TheLinesOwnPostIsDeliveredByTheNextPumpAtOnce) {
    pin_empty_look();
    post_window_message(dl().control.messages, reinterpret_cast<uintptr_t>(window), TEST_MESSAGE, 4, 0);
    pump_line_messages(dl());
    EXPECT_EQ(delivered, (std::vector<WPARAM>{4}));
}

TEST_F(win32_pump, APumpOnAnotherThreadOrAfterTheWindowLooks) {
    pump_line_messages(dl());  // a real empty look, now
    Sleep(2);                  // past the window
    post_from_outside(5);
    pump_line_messages(dl());
    EXPECT_EQ(delivered, (std::vector<WPARAM>{5}));

    pin_empty_look();
    dl().control.messages.memo.thread ^= 1;  // the look was some other thread's
    post_from_outside(6);
    pump_line_messages(dl());
    EXPECT_EQ(delivered, (std::vector<WPARAM>{5, 6}));
}

}  // namespace
}  // namespace tvk
