// One call at a time on a line: while a receive runs on a real
// pseudo-terminal, every other export entered from a second thread or from
// the message procedure is refused at once with its own code and changes
// nothing; tvk_stopreq, tvk_geterrinf and tvk_getcomfname stay allowed from
// both and see consistent values (under ThreadSanitizer: without a race).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvik32.h"
#include "tests/support/pty_station.h"

namespace tvk::test {
namespace {

namespace fsys = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The result of a call refused because another call runs on the line.
constexpr int32_t BUSY = -16;

constexpr int REPLY_MS = 500;
constexpr int POLL_MS = 60;

emu::bytes pattern(size_t n, unsigned seed) {
    emu::bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131u + seed * 17u + (i >> 7));
    return b;
}
emu::bytes read_file(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    return emu::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A call the guard must refuse, and how to tell that it changed nothing.
struct refused_call {
    const char *name;
    std::function<int32_t()> call;
};

std::vector<refused_call> refused_calls(const std::string &in, const std::string &out) {
    static tvk_comprm settings{3, 0, 0, 1, POLL_MS, REPLY_MS, 2, 0, 0};
    static tvk_cinf info{};
    static char id[8];
    return {
        {"tvk_polling", [] { int32_t p = 1; return tvk_polling(&p, 1); }},
        {"tvk_filerecv", [in] {
             tvk_rcvprm r{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, 1, 0};
             return tvk_filerecv(in.c_str(), &r);
         }},
        {"tvk_filesend", [out] {
             tvk_sndprm s{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, 1, 0, 0, 0};
             return tvk_filesend((out + "/*").c_str(), &s);
         }},
        {"tvk_disconnect one", [] {
             tvk_discprm d{{'S', 'T', 'A', '0', '0', '1'}};
             return tvk_disconnect(0, &d);
         }},
        {"tvk_disconnect all", [] { return tvk_disconnect(1, nullptr); }},
        {"tvk_idtbladd", [] { return tvk_idtbladd("OTHER1"); }},
        {"tvk_idtblclr", [] { return tvk_idtblclr(); }},
        {"tvk_idtblgetid", [] { return tvk_idtblgetid(0, id); }},
        {"tvk_idtblgetidno", [] { return tvk_idtblgetidno(); }},
        {"tvk_getcinffirst", [] { return tvk_getcinffirst(&info); }},
        {"tvk_getcinfnext", [] { return tvk_getcinfnext(&info); }},
        {"tvk_sethwnd", [] { return tvk_sethwnd(0, 0); }},
        {"tvk_setportdev", [] { return tvk_setportdev(1, "/dev/null"); }},
        {"tvk_pumpmsgs", [] { return tvk_pumpmsgs(); }},
        {"tvk_open", [] { return tvk_open(0, &settings); }},
        {"tvk_close", [] { return tvk_close(); }},
    };
}

class call_guard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line.ok());
        char tmpl[] = "/tmp/tvk-guard-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        in = root / "in";
        other_in = root / "other";
        out = root / "out";
        for (const auto &d : {in, other_in, out}) fsys::create_directories(d);
        std::ofstream(out / "DATA.BIN") << "data";
        served = {{"FIRST.BIN", pattern(6000, 1)}, {"SECOND.BIN", pattern(3000, 2)}};
        emu::station_config c;
        c.id = "STA001";
        c.response_delay_ms = 30;
        c.block_size = 1024;
        for (const auto &[name, data] : served) c.files.push_back({name, data, std::nullopt});
        line.emu().add_station(c);
        line.start();
        ASSERT_EQ(tvk_setportdev(0, line.device().c_str()), 0);
        tvk_comprm s{3, 0, 0, 1, POLL_MS, REPLY_MS, 2, 0, 0};
        ASSERT_EQ(tvk_open(0, &s), 0);
        tvk_idtblclr();
        tvk_idtbladd("STA001");
    }
    void TearDown() override {
        tvk_setmsgproc(nullptr);
        tvk_sethwnd(0, 0);
        tvk_close();
        line.stop();
        tvk_setportdev(0, "/dev/ttyS0");
        tvk_setportdev(1, "/dev/ttyS1");
        std::error_code ec;
        fsys::remove_all(root, ec);
    }
    int32_t receive_all(int32_t total = -1) {
        tvk_rcvprm r{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, static_cast<int32_t>(served.size()), total};
        return tvk_filerecv(in.c_str(), &r);
    }
    // Runs `during` once, on the station's thread, when the station has sent
    // the data block `block` (1-based) of the receive.
    void at_block(int block, std::function<void()> during) {
        auto seen = std::make_shared<std::atomic<int>>(0);
        line.set_hook([=](pty_station::who w, const emu::unit &u) {
            if (w == pty_station::who::station && u.kind == emu::unit_kind::frame && u.type() == 0x25 &&
                ++*seen == block)
                during();
        });
    }
    void expect_received_whole() {
        for (const auto &[name, data] : served) EXPECT_EQ(read_file(in / name), data) << name;
        std::vector<std::string> names;
        for (const auto &e : fsys::directory_iterator(in)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"FIRST.BIN", "SECOND.BIN"}));
    }
    // What the guard must have left alone: the table, the port, nothing
    // received elsewhere, nothing sent.
    void expect_nothing_changed() {
        EXPECT_EQ(tvk_idtblgetidno(), 1);
        char id[8] = {};
        EXPECT_EQ(tvk_idtblgetid(0, id), 0);
        EXPECT_STREQ(id, "STA001");
        EXPECT_TRUE(fsys::is_empty(other_in));
        const size_t stored = line.with_emulator([](emu::line_emulator &e) { return e.store(0).files.size(); });
        EXPECT_EQ(stored, 0u) << "a refused send reached the station";
        int32_t p = 1;
        EXPECT_EQ(tvk_polling(&p, 1), 1) << "the port is still open and the line works";
    }

    pty_station line;
    fsys::path root, in, other_in, out;
    std::vector<std::pair<std::string, emu::bytes>> served;
};

struct refusal {
    std::string name;
    int32_t result;
    double ms;
};

// Each call of the table, made while the receive runs; what each returned.
std::vector<refusal> make_all(const std::vector<refused_call> &calls) {
    std::vector<refusal> got;
    for (const refused_call &c : calls) {
        const auto t0 = clock_type::now();
        const int32_t r = c.call();
        got.push_back({c.name, r, std::chrono::duration<double, std::milli>(clock_type::now() - t0).count()});
    }
    return got;
}

void expect_refused(const std::vector<refusal> &got, size_t want) {
    EXPECT_EQ(got.size(), want) << "the calls were made";
    for (const refusal &r : got) {
        EXPECT_EQ(r.result, BUSY) << r.name;
        EXPECT_LT(r.ms, 50) << r.name << " was not refused at once";
    }
}

TEST_F(call_guard, ASecondCallFromAnotherThreadIsRefusedAtOnceAndChangesNothing) {
    const auto calls = refused_calls(other_in.string(), out.string());
    std::vector<refusal> got;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::thread second([&] {
        std::unique_lock<std::mutex> l(mu);
        if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return go; })) return;
        l.unlock();
        got = make_all(calls);
    });
    at_block(2, [&] {
        std::lock_guard<std::mutex> l(mu);
        go = true;
        cv.notify_all();
    });
    const int32_t r = receive_all();
    second.join();
    line.set_hook(nullptr);
    EXPECT_EQ(r, 0) << "error word " << tvk_geterrinf();
    EXPECT_EQ(tvk_geterrinf(), 0);
    expect_refused(got, calls.size());
    expect_received_whole();
    expect_nothing_changed();
}

// The message procedure runs on the caller's thread, inside the call: the
// same calls from there are refused as well.
std::vector<refused_call> *proc_calls = nullptr;
std::vector<refusal> *proc_got = nullptr;
void refusing_proc(uintptr_t, uint32_t, uint32_t, int32_t lparam) {
    if (!proc_calls || lparam < 2048 || !proc_got->empty()) return;  // once, after the second block
    *proc_got = make_all(*proc_calls);
}

TEST_F(call_guard, ACallFromTheMessageProcedureIsRefusedAtOnceAndChangesNothing) {
    auto calls = refused_calls(other_in.string(), out.string());
    std::vector<refusal> got;
    proc_calls = &calls;
    proc_got = &got;
    tvk_setmsgproc(refusing_proc);
    tvk_sethwnd(1, 0x8001);
    const int32_t r = receive_all(9000);
    tvk_setmsgproc(nullptr);
    tvk_pumpmsgs();
    proc_calls = nullptr;
    proc_got = nullptr;
    EXPECT_EQ(r, 0) << "error word " << tvk_geterrinf();
    expect_refused(got, calls.size());
    expect_received_whole();
    expect_nothing_changed();
}

// tvk_geterrinf and tvk_getcomfname from another thread all through the
// call, then tvk_stopreq: each sees a value the call really held (a name
// that was never written half), and the stop ends the receive.
TEST_F(call_guard, TheStatusCallsAndTheStopStayAllowedFromAnotherThread) {
    std::set<std::string> names_seen;
    std::set<int32_t> words_seen;
    std::atomic<bool> stop_now{false}, done{false};
    int32_t name_result = 0;
    std::thread second([&] {
        while (!done.load()) {
            char name[256];
            std::memset(name, 'x', sizeof name);
            name_result |= tvk_getcomfname(name);
            names_seen.insert(std::string(name, strnlen(name, sizeof name)));
            words_seen.insert(tvk_geterrinf());
            if (stop_now.exchange(false)) {
                EXPECT_EQ(tvk_stopreq(), 0);
            }
        }
    });
    at_block(7, [&] { stop_now = true; });  // the first block of SECOND.BIN
    const int32_t r = receive_all();
    done = true;
    second.join();
    line.set_hook(nullptr);
    EXPECT_EQ(r, TVK_STOPPED);
    EXPECT_EQ(name_result, 0);
    for (const std::string &n : names_seen)
        EXPECT_TRUE(n.empty() || n == "FIRST.BIN" || n == "SECOND.BIN") << "a name the call never held: " << n;
    EXPECT_TRUE(names_seen.count("FIRST.BIN")) << "the name of the file in transfer was seen";
    for (int32_t w : words_seen) EXPECT_EQ(w, 0) << "an error word the call never held";
    EXPECT_EQ(read_file(in / "FIRST.BIN"), served[0].second) << "the first file came whole before the stop";
    EXPECT_FALSE(fsys::exists(in / "SECOND.BIN"));
}

}  // namespace
}  // namespace tvk::test
