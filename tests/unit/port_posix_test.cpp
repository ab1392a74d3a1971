// The termios backend: the line settings in termios form, and the port over
// a real pseudo-terminal.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <string>
#include <vector>

#include "platform/termios_line.h"
#include "port/settings.h"
#include "tests/support/port_fixture.h"
#include "tests/support/pty_fixture.h"
#include "tests/support/pty_posix.h"
#include "tests/support/line_access.h"
#include "tests/support/port_probe.h"

namespace tvk {
namespace {

// A cooked terminal as a device might come up.
struct termios cooked() {
    // Value-initialised, so flags and control characters not set below start at zero.
    struct termios t {};
    // Flags that FormatSpeedRawAndNoFlowControl expects to find clear start out set, so its zero
    // checks pass only if termios_from_line cleared them.
    t.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag = CS5 | PARENB | PARODD | CSTOPB | CRTSCTS;
    // Starts at 1, so the 0 expected later has to come from the conversion.
    t.c_cc[VMIN] = 1;
    // B38400 appears in no row of termios_cases; a speed left unchanged would fail each of them.
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

// One line setting and the termios bits it must become. The line is baud rate, data bits, parity
// code and stop code. For {2400, 7, 1, 2}, parity 1 is odd, so PARENB and PARODD are both set, and
// stop code 2 sets CSTOPB. Parity 2 is even: PARENB alone.
struct termios_case {
    line_params line;
    speed_t speed;
    // Compared under the CSIZE mask, because the character size is a field of several bits and not
    // a single flag.
    tcflag_t size;
    tcflag_t parity;  // PARENB / PARODD bits expected
    bool two_stop;
};
const termios_case termios_cases[] = {
    {{1200, 8, 0, 0}, B1200, CS8, 0, false},
    {{2400, 7, 1, 2}, B2400, CS7, PARENB | PARODD, true},
    {{4800, 8, 2, 0}, B4800, CS8, PARENB, false},
    {{9600, 7, 0, 2}, B9600, CS7, 0, true},
    {{19200, 8, 1, 0}, B19200, CS8, PARENB | PARODD, false},
};

TEST(TermiosLine, FormatSpeedRawAndNoFlowControl) {
    for (const auto &c : termios_cases) {
        // A fresh cooked terminal for each row, so nothing converted for one row can satisfy the
        // next.
        struct termios t = cooked();
        ASSERT_TRUE(termios_from_line(c.line, t)) << c.line.baud_rate;
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        // CREAD enables the receiver and CLOCAL makes the terminal ignore the modem status lines;
        // both must be set.
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | BRKINT | INPCK), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // With VMIN and VTIME both zero, a non-canonical read returns at once with whatever is
        // there.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    struct termios t = cooked();
    // 110 baud has a termios constant, yet the conversion refuses it: a rate outside its own set
    // gives false, not a nearby speed.
    EXPECT_FALSE(termios_from_line(line_params{110, 8, 0, 0}, t));
}

// tcsetattr may report success when only some of the changes were made, so the settings read back
// have to be compared with those asked for.
TEST(TermiosLine, ADeviceKeepingItsOwnFormatIsNoticed) {
    struct termios want = cooked();
    ASSERT_TRUE(termios_from_line(line_params{9600, 7, 2, 0}, want));
    struct termios got = want;
    EXPECT_TRUE(termios_same_line(want, got));
    // Turns the 7 data bits with even parity into 8 without parity, as a device that keeps its own
    // format would report it. The size field is cleared before CS8 goes in.
    got.c_cflag = (got.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
    EXPECT_FALSE(termios_same_line(want, got));
    // Back to a full match, so that the speed is the only difference in the next check.
    got = want;
    cfsetospeed(&got, B1200);
    EXPECT_FALSE(termios_same_line(want, got));
}

TEST(PortDevice, PathsAreChecked) {
    // Port numbers run from 0 to 3, so 4 and -1 are the nearest values outside.
    EXPECT_EQ(tvk_setportdev(4, "/dev/null"), -15);
    EXPECT_EQ(tvk_setportdev(-1, "/dev/null"), -15);
    EXPECT_EQ(tvk_setportdev(0, nullptr), -15);
    // 255 characters is the longest path taken; one more is refused with the same -15 as a bad
    // port number or a null path.
    const std::string longest(255, 'p');
    EXPECT_EQ(tvk_setportdev(3, longest.c_str()), 0);
    EXPECT_EQ(tvk_setportdev(3, (longest + "q").c_str()), -15);
    // Replaces the 255-character path, which would otherwise stay set for port 3.
    EXPECT_EQ(tvk_setportdev(3, "/dev/ttyS3"), 0);
}

// Counts directory entries, which include "." and ".." and the descriptor opendir itself holds.
// The excess is the same on each call, so only the difference between two counts means anything.
size_t open_fds() {
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

class pty_port : public test::pty_test {
protected:
    // Collects at least `want` bytes from the far end, or fewer if they stop coming. A short
    // result makes the caller's comparison fail instead of hanging the test, and surplus bytes
    // read with the last piece are kept, so they show up too.
    std::vector<uint8_t> master_read(size_t want) {
        std::vector<uint8_t> got;
        while (got.size() < want) {
            struct pollfd p {master, POLLIN, 0};
            // The 2 s limit starts again for each piece; it does not bound the whole read.
            if (poll(&p, 1, 2000) <= 0) break;
            uint8_t buf[256];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};

TEST_F(pty_port, EightNoneOneCarriesBytesBothWays) {
    ASSERT_EQ(open_with(test::default_settings()), 0);
    EXPECT_NE(port_get(dl()), nullptr);
    port_set_rts(dl(), 1);  // refused by a pseudo-terminal; the result does not matter
    // Bytes a terminal would translate or act upon go through unchanged.
    const uint8_t out[] = {0x10, 0x02, 0x0A, 0x0D, 0x11, 0x13, 0x03, 0x7F, 0xFF, 0x00};
    uint32_t written = 0;
    ASSERT_EQ(port_write(dl(), out, sizeof out, &written), 0);
    EXPECT_EQ(written, sizeof out);
    // A single byte sent after the block must also arrive after it, as the last of the 11 bytes
    // read below.
    ASSERT_EQ(test::put_byte(dl(), 0x04), 0);
    drain_output(dl());
    const std::vector<uint8_t> got = master_read(sizeof out + 1);
    std::vector<uint8_t> want(out, out + sizeof out);
    want.push_back(0x04);
    EXPECT_EQ(got, want);

    // Input must come through raw as well: with signals or flow control still on, the terminal
    // would act on 0x03, 0x1A and 0x11 instead of delivering them.
    const uint8_t in[] = {0x10, 0x06, 0x0D, 0x0A, 0x03, 0x1A, 0x11};
    ASSERT_EQ(write(master, in, sizeof in), static_cast<ssize_t>(sizeof in));
    std::vector<uint8_t> received;
    // A turn either waits up to 10 ms or takes one byte, so missing input ends the loop after
    // about 2 s.
    for (int turns = 0; turns < 200 && received.size() < sizeof in; ++turns) {
        if (port_in_count(dl()) <= 0) {
            port_wait_input(dl(), 10);
            continue;
        }
        uint8_t b = 0;
        ASSERT_EQ(port_get_byte(dl(), &b), 0);
        received.push_back(b);
    }
    EXPECT_EQ(received, std::vector<uint8_t>(in, in + sizeof in));
    uint32_t bits = 0;
    EXPECT_EQ(port_line_errors(dl(), &bits), 0);
    EXPECT_EQ(port_in_count(dl()), 0);
    EXPECT_EQ(tvk_close(), 0);
    // The port is already closed, so a second close reports -1.
    EXPECT_EQ(tvk_close(), -1);
}

// These settings are within range, so the failure is -1 from the device and not the -15 given for
// bad values. The descriptor counts show that a refused open gives its descriptor back.
TEST_F(pty_port, SevenDataBitsOrParityRefusedWithNothingLeftOpen) {
    const size_t fds = open_fds();
    tvk_comprm s = test::default_settings();
    s.data_bits_index = 1;
    EXPECT_EQ(open_with(s), -1);
    EXPECT_EQ(port_get(dl()), nullptr);
    EXPECT_EQ(open_fds(), fds);
    s = test::default_settings();
    s.parity = 1;
    EXPECT_EQ(open_with(s), -1);
    EXPECT_EQ(open_fds(), fds);
    ASSERT_EQ(open_with(test::default_settings()), 0) << "8N1 still opens";
    EXPECT_EQ(open_fds(), fds + 1);
}

TEST_F(pty_port, BadSettingsCloseTheDevice) {
    const size_t fds = open_fds();
    tvk_comprm s = test::default_settings();
    // One below the lowest poll timeout accepted, 30.
    s.poll_timeout = 29;
    EXPECT_EQ(open_with(s), -15);
    EXPECT_EQ(open_fds(), fds);
}

TEST_F(pty_port, MissingDeviceFails) {
    // The path is stored without looking for the device; that it is missing only shows at the
    // open.
    ASSERT_EQ(tvk_setportdev(1, "/nonexistent/tty"), 0);
    EXPECT_EQ(open_with(test::default_settings()), -1);
    EXPECT_EQ(port_get(dl()), nullptr);
}

TEST_F(pty_port, WriteNobodyReadsTimesOut) {
    ASSERT_EQ(open_with(test::default_settings()), 0);
    // 1 MiB is far more than a pseudo-terminal buffers, so the write cannot finish while nobody
    // reads the master. Static storage keeps it off the stack.
    static uint8_t block[1 << 20];
    uint32_t written = 0;
    EXPECT_EQ(port_write(dl(), block, sizeof block, &written), IO_WRITE_TIMEOUT);
    EXPECT_LT(written, sizeof block);
    EXPECT_EQ(port_out_count(dl()), 0) << "both queues were discarded";
}

// A read waits up to its bound each time the device has nothing: pieces that
// come within it make one whole read; one that does not come fails the read
// with what did arrive counted.
TEST_F(pty_port, ReadGathersPiecesWithinItsWaitAndGivesUpAfterIt) {
    ASSERT_EQ(open_with(test::default_settings()), 0);
    const uint8_t first[] = {0x10, 0x02, 0x41};
    const uint8_t second[] = {0x42, 0x10, 0x03};
    ASSERT_EQ(write(master, first, sizeof first), static_cast<ssize_t>(sizeof first));
    // Sends the second half while the read below is already waiting for it. The lambda refers to
    // `second` and the fixture, so it must be joined before the test ends.
    std::thread late([this, &second] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(write(master, second, sizeof second), static_cast<ssize_t>(sizeof second));
    });
    uint8_t buf[8] = {};
    uint32_t got = 0;
    // EXPECT and not ASSERT: an early return here would destroy a thread that is still joinable,
    // which terminates the program.
    EXPECT_EQ(test::read_exactly(dl(), buf, 6, &got), 0);
    late.join();
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), std::vector<uint8_t>({0x10, 0x02, 0x41, 0x42, 0x10, 0x03}));

    ASSERT_EQ(write(master, first, sizeof first), static_cast<ssize_t>(sizeof first));
    const auto t0 = std::chrono::steady_clock::now();
    // Five bytes are asked for and three come, so the read runs out its wait and still reports 3.
    EXPECT_EQ(test::read_exactly(dl(), buf, 5, &got), IO_RESULT_FAILED);
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got, sizeof first) << "what came is counted";
    EXPECT_GE(spent, std::chrono::milliseconds(WRITE_WAIT_MS - 5)) << "the read waited its bound";
    EXPECT_LT(spent, std::chrono::milliseconds(WRITE_WAIT_MS * 10)) << "and no longer";
    EXPECT_FALSE(port_line_gone(dl())) << "a late byte is not a hang-up";
}

// ---- A line that hangs up -----------------------------------------------------

double cpu_seconds() {
    // User plus system time of the whole process, all threads included.
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST_F(pty_port, AHangUpIsSeenAtOnceAndNothingWaitsOnIt) {
    ASSERT_EQ(open_with(test::default_settings()), 0);
    EXPECT_FALSE(port_line_gone(dl()));
    close(master);  // the far end is gone
    // Marks the descriptor as closed; closing the same number again could hit a file opened since.
    master = -1;
    const auto t0 = std::chrono::steady_clock::now();
    port_wait_input(dl(), 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(port_line_gone(dl()));
    uint8_t b = 0;
    EXPECT_NE(port_get_byte(dl(), &b), 0);
    uint32_t written = 0;
    EXPECT_NE(port_write(dl(), &b, 1, &written), 0);
    drain_output(dl());
    EXPECT_EQ(tvk_close(), 0);
    // The hang-up belongs to the open line and is not reported once the port is closed.
    EXPECT_FALSE(port_line_gone(dl()));
}

TEST_F(pty_port, AReceiveWaitingForAnAnswerEndsWhenTheLineHangsUp) {
    // The longest wait there is: 20 s for each of 100 tries.
    tvk_comprm s = test::default_settings();
    // The reply timeout is doubled when the port record is filled: 10000 becomes 20000 ms. A retry
    // limit of 99 allows 100 tries.
    s.reply_timeout = 10000;
    s.retry_limit = 99;
    ASSERT_EQ(open_with(s), 0);
    std::thread far_end([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(master);
        master = -1;
    });
    tvk_rcvprm r{};
    std::memcpy(r.station_id, "ST0001", 6);
    r.file_count = 1;
    // CPU time is measured beside wall time because a hung-up descriptor polls as ready at once: a
    // loop that kept waiting on it would spin, not block.
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tvk_filerecv("/nonexistent-directory", &r), -1);
    const auto wall = std::chrono::steady_clock::now() - t0;
    const double cpu = cpu_seconds() - cpu0;
    // Joined before the checks; the thread also writes `master`, which the fixture uses.
    far_end.join();
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE) << "not taken for silence";
    EXPECT_LT(wall, std::chrono::milliseconds(1500)) << "the call waited on a line that is gone";
    EXPECT_LT(cpu, 0.2) << "the wait spun";
}

}  // namespace
}  // namespace tvk
