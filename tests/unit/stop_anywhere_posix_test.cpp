// A stop requested from another thread at any point of a poll, a receive and
// a send, on a real pseudo-terminal with the real library and the station
// emulator: the call returns -11 within the deadline that is running when
// the stop comes, leaves no partial file, and the next call works.
//
// Each case first runs the exchange undisturbed and counts its units on the
// line; then runs it again with the stop requested, from the station's
// thread, a few ms after a unit drawn from the seed (never one after which
// the host has nothing left to wait for); then once more undisturbed.
//
// Every point of the same exchanges is swept on the virtual line
// (stop_sweep_posix_test.cpp); these few seeds show it on a real
// pseudo-terminal, with the real clock and a second thread.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/srecord_decode.h"
#include "tarvik32.h"
#include "tests/support/pty_station.h"

namespace tvk::test {
namespace {

namespace fsys = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int REPLY_MS = 500;  // the receiver waits twice this for an answer
constexpr int POLL_MS = 60;
constexpr int ANSWER_DELAY_MS = 30;  // the stations answer this long after the host's last byte
// What the host does on its own after a deadline (turnaround, draining,
// the closing EOT) and what a loaded machine adds to it.
constexpr int SLACK_MS = 400;

enum class exchange { poll, receive, send };

struct stop_case {
    exchange kind;
    unsigned seed;
};

std::string case_name(const testing::TestParamInfo<stop_case> &i) {
    static const char *const names[] = {"poll", "receive", "send"};
    return std::string(names[static_cast<int>(i.param.kind)]) + "_" + std::to_string(i.param.seed);
}

emu::bytes pattern(size_t n, unsigned seed) {
    emu::bytes b(n);
    std::mt19937 g(seed);
    for (uint8_t &v : b) v = static_cast<uint8_t>(g());
    return b;
}

emu::bytes read_file(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    return emu::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fsys::path &p, const emu::bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

class StopAnywhere : public testing::TestWithParam<stop_case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok());
        char tmpl[] = "/tmp/tvk-stop-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        in = root / "in";
        out = root / "out";
        fsys::create_directories(in);
        fsys::create_directories(out);

        served = {{"FIRST.BIN", pattern(5000, 1)}, {"SECOND.BIN", pattern(2048, 2)}, {"THIRD", pattern(300, 3)}};
        for (const char *id : {"STA001", "STA002", "STA003"}) {
            emu::station_config c;
            c.id = id;
            c.response_delay_ms = ANSWER_DELAY_MS;
            c.reply_timeout_ms = 2000;
            if (c.id == "STA001")
                for (const auto &[name, data] : served) c.files.push_back({name, data, std::nullopt});
            line.emu().add_station(c);
        }
        write_file(out / "DATA.BIN", pattern(6000, 4));
        const std::string config = "CONFIG.VQX\r\nrate=fast\r\nname=stop test\r\n";
        write_file(out / "CONFIG.VQX", emu::bytes(config.begin(), config.end()));
        line.start();

        ASSERT_EQ(tvk_setportdev(0, line.device().c_str()), 0);
        tvk_comprm s{3, 0, 0, 1, POLL_MS, REPLY_MS, 2, 0, 0};
        ASSERT_EQ(tvk_open(0, &s), 0);
        tvk_idtblclr();
        for (const char *id : {"STA001", "STA002", "STA003"}) tvk_idtbladd(id);
    }
    void TearDown() override {
        tvk_close();
        line.stop();
        std::error_code ec;
        fsys::remove_all(root, ec);
    }

    // Runs the case's exchange once; the result of the call.
    int32_t run() {
        switch (GetParam().kind) {
        case exchange::poll: {
            int32_t pos = 1;
            return tvk_polling(&pos, 3);
        }
        case exchange::receive: {
            tvk_rcvprm p{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, static_cast<int32_t>(served.size()), 0};
            return tvk_filerecv(in.c_str(), &p);
        }
        case exchange::send: {
            tvk_sndprm p{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, 2, 0, 0, 0};
            return tvk_filesend((out / "*").c_str(), &p);
        }
        }
        return -99;
    }
    int32_t undisturbed_result() const { return GetParam().kind == exchange::poll ? 3 : 0; }
    // The wait that runs when the stop comes: the poll timeout while polling,
    // twice the reply timeout otherwise.
    int active_deadline_ms() const { return GetParam().kind == exchange::poll ? POLL_MS : 2 * REPLY_MS; }
    // Units at the end after which the host waits for nothing more: the last
    // reply and its ACK (poll), the closing EOT (receive), the last ACK and
    // the host's EOT (send).
    size_t tail_without_wait() const { return GetParam().kind == exchange::receive ? 1 : 2; }

    // Every file in the target directory is one the station served, whole.
    void expect_no_partial_file() {
        for (const auto &e : fsys::directory_iterator(in)) {
            const std::string name = e.path().filename().string();
            auto it = std::find_if(served.begin(), served.end(), [&](const auto &f) { return f.first == name; });
            ASSERT_NE(it, served.end()) << "stray file " << name;
            EXPECT_EQ(read_file(e.path()), it->second) << name << " is partial";
        }
    }
    void expect_received_all() {
        for (const auto &[name, data] : served) EXPECT_EQ(read_file(in / name), data) << name;
    }

    pty_station line;
    fsys::path root, in, out;
    std::vector<std::pair<std::string, emu::bytes>> served;
};

TEST_P(StopAnywhere, StopsWithinTheActiveDeadlineLeavesNoPartialFileAndTheNextCallWorks) {
    // Undisturbed: the units of the exchange.
    std::atomic<size_t> units{0};
    line.set_hook([&](pty_station::who, const emu::unit &u) {
        if (u.kind != emu::unit_kind::noise) ++units;
    });
    ASSERT_EQ(run(), undisturbed_result()) << "error word " << tvk_geterrinf();
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * ANSWER_DELAY_MS));
    const size_t total = units.load();
    ASSERT_GT(total, tail_without_wait());

    // The stop, a few ms after the unit the seed picks.
    std::mt19937 g(GetParam().seed * 7919u + static_cast<unsigned>(GetParam().kind));
    const size_t at = g() % (total - tail_without_wait());
    const int after_ms = static_cast<int>(g() % 11);
    std::mutex mu;
    std::condition_variable cv;
    bool fire = false, quit = false;
    clock_type::time_point stop_at{};
    std::thread stopper([&] {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return fire || quit; });
        if (quit && !fire) return;
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
        stop_at = clock_type::now();
        tvk_stopreq();
    });
    units = 0;
    line.set_hook([&](pty_station::who, const emu::unit &u) {
        if (u.kind == emu::unit_kind::noise) return;
        if (units++ == at) {
            std::lock_guard<std::mutex> l(mu);
            fire = true;
            cv.notify_all();
        }
    });
    for (const auto &e : fsys::directory_iterator(in)) fsys::remove(e.path());
    const int32_t r = run();
    const auto returned = clock_type::now();
    {
        std::lock_guard<std::mutex> l(mu);
        quit = true;
        cv.notify_all();
    }
    stopper.join();
    line.set_hook(nullptr);
    ASSERT_TRUE(fire) << "the stop point (unit " << at << " of " << total << ") was never reached";
    EXPECT_EQ(r, TVK_STOPPED) << "stop after unit " << at << " of " << total << ", error word " << tvk_geterrinf();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned - stop_at).count();
    EXPECT_LE(took, active_deadline_ms() + SLACK_MS) << "stop after unit " << at;
    if (GetParam().kind == exchange::receive) expect_no_partial_file();

    // The next call works, on a quiet line.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * ANSWER_DELAY_MS));
    for (const auto &e : fsys::directory_iterator(in)) fsys::remove(e.path());
    EXPECT_EQ(run(), undisturbed_result()) << "after a stop at unit " << at << ", error word " << tvk_geterrinf();
    if (GetParam().kind == exchange::receive) expect_received_all();
    if (GetParam().kind == exchange::send) {
        const bool whole = line.with_emulator([](emu::line_emulator &e) {
            const auto &files = e.store(0).files;
            return files.size() >= 2 && files[files.size() - 1].whole() && files[files.size() - 2].whole();
        });
        EXPECT_TRUE(whole) << "the next send delivers both files whole";
    }
}

std::vector<stop_case> cases() {
    std::vector<stop_case> c;
    for (exchange k : {exchange::poll, exchange::receive, exchange::send})
        for (unsigned seed = 1; seed <= 3; ++seed) c.push_back({k, seed});
    return c;
}

INSTANTIATE_TEST_SUITE_P(Seeded, StopAnywhere, testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace tvk::test
