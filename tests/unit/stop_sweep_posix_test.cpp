// A stop requested at every point of a poll, a receive and a send, on the
// virtual line with its virtual clock: after each unit on the line (but those
// after which the host waits for nothing more), a few ms later, as a window
// procedure or another thread would ask for it. The call returns -11 within
// the deadline that is running when the stop comes (measured on the virtual
// clock, so exactly), leaves no partial file, and the next call works.
// stop_anywhere_posix_test.cpp runs a few of the same points on a real
// pseudo-terminal with the stop from another thread.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "station/station.h"
#include "tests/support/xfer_fixture.h"

namespace tvk::test {
namespace {

enum class exchange { poll, receive, send };

// The deadlines of the fixture's settings: poll timeout 100 ms, the receiver
// waits twice the reply timeout (2000 ms) for every other answer.
constexpr uint32_t POLL_DEADLINE_MS = 100;
constexpr uint32_t REPLY_DEADLINE_MS = 2000;
// What the host does on its own once the wait has ended: the DLE EOT with
// its raised RTS (30 ms before, the drain and 20 ms after) and the
// turnaround of the wait it was in (measured: 70 ms after a transfer's wait,
// 110 ms after a poll's).
constexpr uint32_t HOST_STEPS_MS = 120;
constexpr int DELAYS_MS[] = {0, 3, 10};

std::string kind_name(exchange k) { return k == exchange::poll ? "poll" : k == exchange::receive ? "receive" : "send"; }

class stop_sweep : public transfer_test, public testing::WithParamInterface<exchange> {
protected:
    void SetUp() override {
        transfer_test::SetUp();
        served = {{"FIRST.BIN", pattern_bytes(5000, 1)}, {"SECOND.BIN", pattern_bytes(2048, 2)},
                  {"THIRD", pattern_bytes(300, 3)}};
        tvk_idtblclr();
        for (const char *id : {"STA001", "STA002", "STA003"}) {
            emu::station_config c;
            c.id = id;
            c.response_delay_ms = 30;
            if (c.id == "STA001")
                for (const auto &[name, data] : served) c.files.push_back({name, data, std::nullopt});
            add_station(c);
            tvk_idtbladd(id);
        }
        out = root / "out";
        fsys::create_directory(out);
        write_file(out / "DATA.BIN", pattern_bytes(6000, 4));
        write_file(out / "CONFIG.VQX", std::string("CONFIG.VQX\r\nrate=fast\r\nname=stop test\r\n"));
        // The n-th unit on the line (noise aside) brings the stop, `delay` ms
        // later, when the peer next runs at or after that time.
        emu.set_trace([this](const emu::trace_event &e) {
            trace.push_back(e);
            if (e.u.kind == emu::unit_kind::noise) return;
            if (units++ == stop_after && !stop_at) {
                stop_at = line.now() + stop_delay;
                line.wake_at(*stop_at);
            }
        });
        after_peer = [this](vline::line &l) {
            if (stop_at && !stopped_at && static_cast<int32_t>(l.now() - *stop_at) >= 0) {
                stopped_at = l.now();
                tvk_stopreq();
            }
        };
    }

    int32_t run() {
        units = 0;
        switch (GetParam()) {
        case exchange::poll: {
            int32_t pos = 1;
            return tvk_polling(&pos, 3);
        }
        case exchange::receive: {
            tvk_rcvprm p{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, static_cast<int32_t>(served.size()), 0};
            return tvk_filerecv(dir.string().c_str(), &p);
        }
        case exchange::send: {
            tvk_sndprm p{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, 2, 0, 0, 0};
            return tvk_filesend((out / "*").string().c_str(), &p);
        }
        }
        return -99;
    }
    int32_t undisturbed_result() const { return GetParam() == exchange::poll ? 3 : 0; }
    uint32_t active_deadline_ms() const { return GetParam() == exchange::poll ? POLL_DEADLINE_MS : REPLY_DEADLINE_MS; }
    // Units at the end after which the host waits for nothing: the last
    // reply and its ACK (poll), the closing EOT (receive), the last ACK and
    // the host's EOT (send).
    size_t tail_without_wait() const { return GetParam() == exchange::receive ? 1 : 2; }

    // Every file in the target directory is one the station served, whole.
    void expect_no_partial_file() {
        for (const auto &e : fsys::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            auto it = std::find_if(served.begin(), served.end(), [&](const auto &f) { return f.first == name; });
            ASSERT_NE(it, served.end()) << "stray file " << name;
            EXPECT_EQ(file_bytes(e.path()), it->second) << name << " is partial";
        }
    }
    void clear_dir() {
        for (const auto &e : fsys::directory_iterator(dir)) fsys::remove(e.path());
    }

    std::vector<std::pair<std::string, emu::bytes>> served;
    fsys::path out;
    size_t units = 0;
    size_t stop_after = SIZE_MAX;
    uint32_t stop_delay = 0;
    std::optional<uint32_t> stop_at, stopped_at;
};

TEST_P(stop_sweep, AtEveryUnitStopsWithinTheActiveDeadlineLeavesNoPartialFileAndTheNextCallWorks) {
    ASSERT_EQ(run(), undisturbed_result()) << dump_trace();
    const size_t total = units;
    ASSERT_GT(total, tail_without_wait() + 4);
    uint32_t longest = 0;
    for (size_t at = 0; at < total - tail_without_wait(); ++at) {
        for (int delay : DELAYS_MS) {
            SCOPED_TRACE(kind_name(GetParam()) + ": stop " + std::to_string(delay) + " ms after unit " +
                         std::to_string(at) + " of " + std::to_string(total));
            clear_dir();
            trace.clear();
            stop_after = at;
            stop_delay = static_cast<uint32_t>(delay);
            stop_at.reset();
            stopped_at.reset();
            const int32_t r = run();
            const uint32_t returned = line.now();
            ASSERT_TRUE(stopped_at.has_value()) << "the stop point was never reached\n" << dump_trace();
            EXPECT_EQ(r, TVK_STOPPED) << "error word " << tvk_geterrinf() << "\n" << dump_trace();
            const uint32_t took = returned - *stopped_at;
            longest = std::max(longest, took);
            EXPECT_LE(took, active_deadline_ms() + HOST_STEPS_MS) << dump_trace();
            EXPECT_EQ(dl().control.stop_flag.load(), 0) << "the stop was taken";
            if (GetParam() == exchange::receive) expect_no_partial_file();

            // The next call works, once the station has let the stopped
            // exchange go.
            stop_after = SIZE_MAX;
            line.advance(4 * REPLY_DEADLINE_MS);
            clear_dir();
            const size_t stored_before = emu.store(0).files.size();
            EXPECT_EQ(run(), undisturbed_result()) << "error word " << tvk_geterrinf() << "\n" << dump_trace();
            if (GetParam() == exchange::receive) {
                for (const auto &[name, data] : served) EXPECT_EQ(file_bytes(dir / name), data) << name;
            }
            if (GetParam() == exchange::send) {
                const auto &files = emu.store(0).files;
                ASSERT_EQ(files.size(), stored_before + 2);
                EXPECT_TRUE(files[stored_before].whole() && files[stored_before + 1].whole());
            }
        }
    }
    RecordProperty("longest_stop_ms", static_cast<int>(longest));
}

INSTANTIATE_TEST_SUITE_P(Exchanges, stop_sweep, testing::Values(exchange::poll, exchange::receive, exchange::send),
                         [](const testing::TestParamInfo<exchange> &i) { return kind_name(i.param); });

}  // namespace
}  // namespace tvk::test
