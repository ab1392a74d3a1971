// Shared test fixtures: the library's static state reset to its load values,
// and a test with the virtual line installed (optionally with the port open).
#pragma once

#include <gtest/gtest.h>

#include "control/control.h"
#include "port/port.h"
#include "tests/support/virtual_line.h"
#include "tarvik32.h"
#include "tests/support/line_access.h"

namespace tvk::test {

// 9600 bit/s, 8N1, poll 100 ms, reply 1000 ms (deadline 2000 ms), 3 retries.
inline tvk_comprm default_settings() { return tvk_comprm{3, 0, 0, 1, 100, 1000, 3, 0, 0}; }

// Closes a port left open and clears what the port and control layers keep.
inline void reset_port_and_control() {
    port_reset(dl());
    control_reset(dl());
}

// The virtual line installed as the port; the port closed.
class vline_test : public ::testing::Test {
protected:
    void SetUp() override {
        reset_port_and_control();
        line.install();
    }
    void TearDown() override {
        if (dl().port.record.is_open) tvk_close();
        line.uninstall();
        port_use_backend(dl(), nullptr);
    }
    int32_t open_port(tvk_comprm s = default_settings()) { return tvk_open(0, &s); }

    vline::line line;
};

// The virtual line with the port open under default_settings().
class open_vline_test : public vline_test {
protected:
    void SetUp() override {
        vline_test::SetUp();
        ASSERT_EQ(open_port(), 0);
        line.clear_sent();
    }
};

}  // namespace tvk::test
