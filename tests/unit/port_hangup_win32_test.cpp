// A line that hangs up under the Win32 backend, on a real device: COM3 is
// one end of a pseudo-terminal pair joined by socat (tests/win32/run.sh);
// the test asks run.sh to end that socat, which hangs the line up under the
// open port. Wine's driver then fails ReadFile and ClearCommError (with
// ERROR_INVALID_FUNCTION): every exchange must end at once as a lost line,
// without waiting out its deadlines or retrying in a tight loop.
//
// It ends the pair for the rest of the program: one test alone.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "port/port.h"
#include "station/station.h"
#include "tests/support/port_fixture.h"

namespace tvk {
namespace {

double thread_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    auto s = [](const FILETIME &f) {
        return static_cast<double>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
    };
    return s(kernel) + s(user);
}

// run.sh's folder of the line, as a Windows path.
std::string wine_work() {
    const char *work = std::getenv("TVK_WINE_WORK");
    return work ? std::string("Z:") + work : std::string();
}

TEST(win32_hangup, AHungUpLineEndsTheExchangeAtOnceAsALostLine) {
    const std::string work = wine_work();
    ASSERT_FALSE(work.empty()) << "run by tests/win32/run.sh line";
    test::reset_port_and_control();
    port_use_backend(dl(), nullptr);
    cinf_pool_create(dl());  // the static test program has no load entry of its own
    // 9600 8N1 (a pseudo-terminal takes no other), reply 500 ms, 2 retries:
    // a silent station would take 3 x 1 s.
    tvk_comprm s{3, 0, 0, 1, 50, 500, 2, 0, 0};
    ASSERT_EQ(tvk_open(2, &s), 0) << "COM3 must be mapped to a pseudo-terminal";

    // The far end goes: run.sh ends the socat that joins COM3 and COM4.
    const std::string request = work + "/hangup-com3";
    HANDLE h = CreateFileA(request.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << request;
    CloseHandle(h);
    for (DWORD t0 = GetTickCount(); GetFileAttributesA(request.c_str()) != INVALID_FILE_ATTRIBUTES;) {
        ASSERT_LT(GetTickCount() - t0, 5000u) << "socat did not end";
        Sleep(10);
    }

    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
    tvk_rcvprm r{{'S', 'T', '0', '0', '0', '1'}, {0, 0}, 0, 1, 0};
    const DWORD t0 = GetTickCount();
    const double c0 = thread_cpu_seconds();
    const int32_t result = tvk_filerecv(dir, &r);
    const DWORD took = GetTickCount() - t0;
    const double cpu = thread_cpu_seconds() - c0;
    const uint32_t word = static_cast<uint32_t>(tvk_geterrinf());
    printf("  receive on the hung-up line: %d, error word 0x%04X, after %lu ms at %.0f %% of a core\n",
           static_cast<int>(result), static_cast<unsigned>(word), static_cast<unsigned long>(took),
           took ? 100.0 * cpu * 1000.0 / took : 0.0);
    EXPECT_EQ(result, TVK_FAILED);
    EXPECT_EQ(word, TVK_ERR_LINEGONE);
    EXPECT_LT(took, 500u) << "the exchange waited out its deadlines on a line that is gone";
    EXPECT_LT(cpu * 1000.0, 0.1 * took + 20) << "the wait retried a failing read in a tight loop";

    // The other exchanges as well; and the close still works.
    int32_t position = 1;
    tvk_idtblclr();
    tvk_idtbladd("ST0001");
    const DWORD t1 = GetTickCount();
    EXPECT_EQ(tvk_polling(&position, 1), TVK_FAILED);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE);
    EXPECT_EQ(tvk_disconnect(1, nullptr), TVK_FAILED);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE);
    EXPECT_LT(GetTickCount() - t1, 500u);
    EXPECT_EQ(tvk_close(), 0);
}

}  // namespace
}  // namespace tvk
