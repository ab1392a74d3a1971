// The Win32 port backend over a real device: COM3 is one end of a
// pseudo-terminal pair and COM4 the other (tests/win32/run.sh maps them).
// The port is opened with tvk_open(2, ...); the test drives the far end
// through its own handle on COM4.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "port/port.h"
#include "tests/support/port_fixture.h"
#include "tests/support/line_access.h"
#include "tests/support/port_probe.h"

namespace tvk {
namespace {

// 9600 8N1; a pseudo-terminal takes no other character format.
tvk_comprm settings_8n1() { return tvk_comprm{3, 0, 0, 1, 50, 500, 0, 0, 0}; }

class win32_port : public ::testing::Test {
protected:
    void SetUp() override {
        test::reset_port_and_control();
        port_use_backend(dl(), nullptr);
        tvk_comprm s = settings_8n1();
        ASSERT_EQ(tvk_open(2, &s), 0) << "COM3 must be mapped to a pseudo-terminal";
        far_end = CreateFileA("\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(far_end, INVALID_HANDLE_VALUE) << "COM4 must be the other end";
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(far_end, &dcb));
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        ASSERT_TRUE(SetCommState(far_end, &dcb));
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = MAXDWORD;  // reads return what is there at once
        ASSERT_TRUE(SetCommTimeouts(far_end, &t));
        PurgeComm(far_end, PURGE_RXCLEAR | PURGE_TXCLEAR);
    }
    void TearDown() override {
        if (dl().port.record.is_open) tvk_close();
        if (far_end != INVALID_HANDLE_VALUE) CloseHandle(far_end);
    }

    void far_send(const std::string &bytes) {
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(far_end, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
        ASSERT_EQ(n, bytes.size());
    }
    // What reached the far end, waiting up to a second for `want` bytes.
    std::string far_receive(size_t want) {
        std::string got;
        const DWORD start = GetTickCount();
        while (got.size() < want && GetTickCount() - start < 1000) {
            char buf[256];
            DWORD n = 0;
            if (ReadFile(far_end, buf, sizeof buf, &n, nullptr) && n > 0)
                got.append(buf, n);
            else
                Sleep(1);
        }
        return got;
    }
    // Waits until `n` bytes are in, at most a second: in bounded waits while
    // nothing is there (a wait returns at once while a byte is held), in
    // short pauses while some but not all have come.
    bool wait_for_input(int32_t n) {
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 1000) {
            const int32_t in = port_in_count(dl());
            if (in >= n) return true;
            if (in > 0)
                Sleep(1);
            else
                port_wait_input(dl(), 4);
        }
        return port_in_count(dl()) >= n;
    }
    std::string read_bytes(int n) {
        std::string got;
        for (int i = 0; i < n; ++i) {
            uint8_t b = 0;
            if (port_get_byte(dl(), &b) != 0) break;
            got.push_back(static_cast<char>(b));
        }
        return got;
    }

    HANDLE far_end = INVALID_HANDLE_VALUE;
};

TEST_F(win32_port, BytesWrittenReachTheOtherEnd) {
    const std::string bytes("\x10\x02 frame \x00\xff", 11);
    uint32_t written = 0;
    EXPECT_EQ(port_write(dl(), reinterpret_cast<const uint8_t *>(bytes.data()), 11, &written), 0);
    EXPECT_EQ(written, 11u);
    EXPECT_EQ(test::put_byte(dl(), 0x04), 0);
    drain_output(dl());
    EXPECT_EQ(port_out_count(dl()), 0);
    EXPECT_EQ(far_receive(12), bytes + "\x04");
}

TEST_F(win32_port, InputIsCountedAndReadInOrder) {
    far_send("ABC");
    ASSERT_TRUE(wait_for_input(3));
    EXPECT_EQ(port_in_count(dl()), 3);
    EXPECT_EQ(read_bytes(3), "ABC");
    EXPECT_EQ(port_in_count(dl()), 0);
}

// A byte that arrives while the wait stands is held in front of the queue:
// it is counted, and read before the bytes that came after it.
TEST_F(win32_port, ByteCaughtByTheWaitComesFirst) {
    port_wait_input(dl(), 20);  // nothing there: the wait's read stays standing
    far_send("X");
    ASSERT_TRUE(wait_for_input(1));
    far_send("YZ");
    ASSERT_TRUE(wait_for_input(3));
    EXPECT_EQ(port_in_count(dl()), 3);
    EXPECT_EQ(read_bytes(3), "XYZ");
    EXPECT_EQ(port_in_count(dl()), 0);
}

TEST_F(win32_port, ReadOfSeveralBytesTakesTheHeldOneFirst) {
    port_wait_input(dl(), 20);
    far_send("1234");
    ASSERT_TRUE(wait_for_input(4));
    uint8_t buf[4] = {};
    uint32_t got = 0;
    EXPECT_EQ(test::read_exactly(dl(), buf, 4, &got), 0);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "1234");
}

// The waiting bytes are read "at once" (the read time-outs switched for
// them); a read after them, with nothing counted, must wait for its byte
// again instead of coming back empty at once.
DWORD WINAPI send_later(void *far_end) {
    Sleep(20);
    DWORD n = 0;
    WriteFile(static_cast<HANDLE>(far_end), "C", 1, &n, nullptr);
    return 0;
}

TEST_F(win32_port, AReadAfterTheWaitingBytesWaitsForTheNextOne) {
    far_send("AB");
    ASSERT_TRUE(wait_for_input(2));
    EXPECT_EQ(read_bytes(2), "AB");
    HANDLE other = CreateThread(nullptr, 0, send_later, far_end, 0, nullptr);
    ASSERT_NE(other, nullptr);
    uint8_t b = 0;
    uint32_t got = 0;
    EXPECT_EQ(test::read_exactly(dl(), &b, 1, &got), 0);
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(b, 'C');
}

TEST_F(win32_port, PurgeDropsEveryWaitingByte) {
    port_wait_input(dl(), 20);
    far_send("QQ");
    ASSERT_TRUE(wait_for_input(2));
    port_purge(dl(), false, true);
    EXPECT_EQ(port_in_count(dl()), 0);
    far_send("R");
    ASSERT_TRUE(wait_for_input(1));
    EXPECT_EQ(read_bytes(1), "R");
}

// A read with nothing to read gives up after its 100 ms and is cancelled:
// the byte that comes later is not lost into the abandoned request.
TEST_F(win32_port, ReadOfAnEmptyLineFailsAndLosesNothing) {
    uint8_t b = 0xAA;
    uint32_t got = 7;
    EXPECT_EQ(test::read_exactly(dl(), &b, 1, &got), IO_RESULT_FAILED);
    EXPECT_EQ(got, 0u);
    far_send("S");
    ASSERT_TRUE(wait_for_input(1));
    EXPECT_EQ(read_bytes(1), "S");
}

TEST_F(win32_port, CloseWithAWaitStandingReleasesTheDevice) {
    port_wait_input(dl(), 10);
    EXPECT_EQ(tvk_close(), 0);
    tvk_comprm s = settings_8n1();
    ASSERT_EQ(tvk_open(2, &s), 0) << "the device must be free again";
    far_send("T");
    ASSERT_TRUE(wait_for_input(1));
    EXPECT_EQ(read_bytes(1), "T");
}

// A write larger than every buffer on the way pends until the far end has
// taken enough of it (under Wine it stands without an event and the device
// handle tells its end): it completes whole, every byte in order.
struct far_reader {
    HANDLE far_end;
    size_t want;
    std::string got;
};

DWORD WINAPI read_far_end(void *arg) {
    far_reader &r = *static_cast<far_reader *>(arg);
    const DWORD start = GetTickCount();
    while (r.got.size() < r.want && GetTickCount() - start < 10000) {
        char buf[4096];
        DWORD n = 0;
        if (ReadFile(r.far_end, buf, sizeof buf, &n, nullptr) && n > 0)
            r.got.append(buf, n);
        else
            Sleep(1);
    }
    return 0;
}

TEST_F(win32_port, AWriteThatMustWaitForTheFarEndCompletesWhole) {
    std::string block(256 * 1024, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
    far_reader reader{far_end, block.size(), {}};
    HANDLE other = CreateThread(nullptr, 0, read_far_end, &reader, 0, nullptr);
    ASSERT_NE(other, nullptr);
    uint32_t written = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(block.data());
    const int32_t result = port_write(dl(), bytes, static_cast<uint32_t>(block.size()), &written);
    WaitForSingleObject(other, INFINITE);
    CloseHandle(other);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(written, block.size());
    EXPECT_TRUE(reader.got == block) << reader.got.size() << " bytes came, not all of them in order";
}

// Nobody reads the far end: once every buffer on the way is full, a write
// request waits its 100 ms and fails with both queues discarded: the input
// that had come (one byte held by the port, one still in the driver) and the
// output that could not leave.
TEST_F(win32_port, WriteThatCannotCompleteTimesOutAndEmptiesBothQueues) {
    far_send("QR");
    ASSERT_TRUE(wait_for_input(2));
    ASSERT_EQ(read_bytes(1), "Q");
    ASSERT_EQ(port_in_count(dl()), 1) << "R is waiting";
    static uint8_t block[1 << 20];
    for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<uint8_t>(i);
    uint32_t written = 0;
    int32_t result = 0;
    for (int i = 0; i < 16 && result == 0; ++i)
        result = port_write(dl(), block, sizeof block, &written);
    EXPECT_EQ(result, IO_WRITE_TIMEOUT);
    EXPECT_LT(written, sizeof block);
    EXPECT_EQ(port_in_count(dl()), 0) << "the input queue was not discarded";
    EXPECT_EQ(port_out_count(dl()), 0) << "the output queue was not discarded";
    // What is still on its way through socat must not reach the next test.
    for (DWORD quiet_since = GetTickCount(); GetTickCount() - quiet_since < 200;) {
        char buf[4096];
        DWORD n = 0;
        if (ReadFile(far_end, buf, sizeof buf, &n, nullptr) && n > 0)
            quiet_since = GetTickCount();
        else
            Sleep(5);
    }
}

// The stop event: a stop requested from another thread ends a wait standing
// on the device at once; a stop already requested ends the next wait before
// it blocks; with the stop taken, a wait takes its time again.
DWORD WINAPI stop_later(void *) {
    Sleep(30);
    tvk_stopreq();
    return 0;
}

TEST_F(win32_port, AStopFromAnotherThreadEndsAWaitAtOnce) {
    for (int round = 0; round < 5; ++round) {
        HANDLE other = CreateThread(nullptr, 0, stop_later, nullptr, 0, nullptr);
        ASSERT_NE(other, nullptr);
        const DWORD start = GetTickCount();
        port_wait_input(dl(), 5000);
        const DWORD took = GetTickCount() - start;
        WaitForSingleObject(other, INFINITE);
        CloseHandle(other);
        EXPECT_LT(took, 1000u) << "round " << round << ": the stop, not the wait's end";
        EXPECT_EQ(take_stop_request(dl()), 1);
    }
}

TEST_F(win32_port, AStopTakenLeavesTheNextWaitsTheirTime) {
    tvk_stopreq();
    const DWORD start = GetTickCount();
    port_wait_input(dl(), 5000);
    EXPECT_LT(GetTickCount() - start, 1000u) << "a stop already requested ends the wait before it blocks";
    EXPECT_EQ(take_stop_request(dl()), 1);
    port_wait_input(dl(), 20);
    const DWORD again = GetTickCount();
    port_wait_input(dl(), 200);
    EXPECT_GE(GetTickCount() - again, 180u);
    far_send("Z");
    ASSERT_TRUE(wait_for_input(1)) << "a byte still ends a wait";
}

TEST_F(win32_port, EveryOperationNeedsAnOpenPort) {
    ASSERT_EQ(tvk_close(), 0);
    uint8_t b = 0;
    uint32_t bits = 5;
    EXPECT_EQ(port_in_count(dl()), IO_NOT_OPEN);
    EXPECT_EQ(port_out_count(dl()), IO_NOT_OPEN);
    EXPECT_EQ(test::put_byte(dl(), 1), IO_NOT_OPEN);
    EXPECT_EQ(port_get_byte(dl(), &b), IO_NOT_OPEN);
    EXPECT_EQ(port_set_rts(dl(), 1), IO_NOT_OPEN);
    EXPECT_EQ(port_line_errors(dl(), &bits), IO_NOT_OPEN);
    EXPECT_EQ(bits, 5u);
}

}  // namespace
}  // namespace tvk
