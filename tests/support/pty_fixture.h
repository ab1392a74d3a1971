// A test whose port is the real termios backend on a pseudo-terminal: "com2"
// (port index 1) is its slave, the test holds the master as the far end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/line_access.h"
#include "tests/support/port_fixture.h"
#include "tests/support/pty_posix.h"

namespace tvk::test {

class pty_test : public ::testing::Test {
protected:
    static constexpr int32_t PORT_INDEX = 1;

    void SetUp() override {
        reset_port_and_control();
        port_use_backend(dl(), nullptr);
        master = open_pty_master(slave_path);
        ASSERT_GE(master, 0);
        // The master reads raw bytes; nothing in between on this side.
        ASSERT_EQ(tvk_setportdev(PORT_INDEX, slave_path.c_str()), 0);
    }
    void TearDown() override {
        if (dl().port.record.is_open) tvk_close();
        if (master >= 0) close(master);
        tvk_setportdev(PORT_INDEX, "/dev/ttyS1");
    }
    int32_t open_with(tvk_comprm s) { return tvk_open(PORT_INDEX, &s); }

    int master = -1;
    std::string slave_path;
};

}  // namespace tvk::test
