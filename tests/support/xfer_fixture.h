// Fixture of the file transfer tests: the port open on the virtual line, an
// emulated station answering on it, a temporary directory, and the progress
// messages as the message procedure saw them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/control.h"
#include "emulator/line_emulator.h"
#include "emulator/virtual_line_peer.h"
#include "link/link.h"
#include "tests/support/virtual_line.h"
#include "tarvik32.h"
#include "tests/support/port_fixture.h"
#include "transfer/records.h"
#include "tests/support/line_access.h"

namespace tvk::test {

namespace fsys = std::filesystem;

struct progress_msg {
    uintptr_t window;
    uint32_t message;
    uint32_t percent;
    int32_t done;
};

// What the message procedure saw; `on_progress` may act (e.g. request a stop).
inline std::vector<progress_msg> &seen_progress() {
    static std::vector<progress_msg> seen;
    return seen;
}
inline std::function<void(size_t)> &on_progress() {
    static std::function<void(size_t)> hook;
    return hook;
}
inline void record_progress(uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam) {
    seen_progress().push_back({window, message, wparam, lparam});
    if (on_progress()) on_progress()(seen_progress().size());
}

inline emu::bytes file_bytes(const fsys::path &p) {
    std::ifstream in(p, std::ios::binary);
    return emu::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const fsys::path &p, const emu::bytes &data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline void write_file(const fsys::path &p, const std::string &text) {
    write_file(p, emu::bytes(text.begin(), text.end()));
}
// Bytes that are not all alike, so that order and offsets matter.
inline emu::bytes pattern_bytes(size_t n, uint8_t seed = 1) {
    emu::bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

constexpr uintptr_t PROGRESS_WINDOW = 0x4711;
constexpr uint32_t PROGRESS_MESSAGE = 0x8123;

// The progress seen so far as (percent, bytes done), each message checked to
// have gone to the window and message number the fixture set.
inline std::vector<std::pair<uint32_t, int32_t>> progress_steps() {
    std::vector<std::pair<uint32_t, int32_t>> steps;
    for (const auto &m : seen_progress()) {
        EXPECT_EQ(m.window, PROGRESS_WINDOW);
        EXPECT_EQ(m.message, PROGRESS_MESSAGE);
        steps.emplace_back(m.percent, m.done);
    }
    return steps;
}

// Each of the host's pauses on `l` said what came right after it: another
// pause (nothing asked of the device in between), or a request. The number
// of pauses that another pause followed.
inline size_t check_pause_successors(const vline::line &l) {
    const auto &steps = l.host_steps();
    size_t before_pause = 0;
    for (size_t i = 0; i + 1 < steps.size(); ++i) {
        if (!steps[i].pause) continue;
        const bool pause_follows = steps[i + 1].pause;
        EXPECT_EQ(steps[i].next == pause_then::pause, pause_follows) << "the pause at " << steps[i].at_ms << " ms";
        if (pause_follows) ++before_pause;
    }
    return before_pause;
}

class transfer_test : public open_vline_test {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        transfer_reset(dl());
        link_reset(dl());
        seen_progress().clear();
        on_progress() = nullptr;
        tvk_setmsgproc(&record_progress);
        tvk_sethwnd(PROGRESS_WINDOW, PROGRESS_MESSAGE);

        char tmpl[] = "/tmp/tvk-xfer-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root / "in";
        fsys::create_directory(dir);
        emu.set_trace([this](const emu::trace_event &e) { trace.push_back(e); });
    }
    void TearDown() override {
        tvk_pumpmsgs();
        tvk_setmsgproc(nullptr);
        on_progress() = nullptr;
        peer.reset();
        std::error_code ec;
        fsys::remove_all(root, ec);
        open_vline_test::TearDown();
    }

    // One station on the line, answering the host; its timers wake the
    // virtual clock.
    size_t add_station(emu::station_config cfg) {
        if (cfg.id.empty()) cfg.id = "ST0001";
        const size_t i = emu.add_station(std::move(cfg));
        if (!peer) {
            peer = std::make_unique<emu::virtual_line_peer>(line, emu);
            peer->on_chunk = [this](const emu::out_chunk &c) {
                if (on_station_chunk) on_station_chunk(c);
            };
            peer->after_turn = [this](vline::line &l) {
                if (after_peer) after_peer(l);
            };
        }
        return i;
    }

    // Units of one direction as the trace saw them.
    std::vector<emu::unit> units(emu::direction d) const {
        std::vector<emu::unit> u;
        for (const auto &e : trace)
            if (e.dir == d) u.push_back(e.u);
        return u;
    }
    std::vector<emu::unit> host_units() const { return units(emu::direction::host_to_station); }
    std::vector<emu::unit> host_frames() const {
        std::vector<emu::unit> f;
        for (const auto &u : host_units())
            if (u.kind == emu::unit_kind::frame) f.push_back(u);
        return f;
    }
    std::vector<uint8_t> host_controls() const {
        std::vector<uint8_t> c;
        for (const auto &u : host_units())
            if (u.kind == emu::unit_kind::control) c.push_back(u.control);
        return c;
    }
    // The call ended with the line gone, within the poll timeout of the hang-up
    // (no deadline waited out), the link idle.
    void expect_ended_by_hang_up(uint32_t gone_at) const {
        ASSERT_NE(gone_at, 0u) << "the line never hung up";
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), TVK_ERR_LINEGONE);
        EXPECT_LT(line.now() - gone_at, dl().port.record.poll_timeout_ms) << "waited on a line that is gone";
        EXPECT_EQ(lk().link_state, ST_IDLE);
    }
    std::string dump_trace() const {
        std::string s;
        for (const auto &e : trace) s += e.describe() + "\n";
        return s;
    }
    std::vector<std::string> dir_entries(const fsys::path &p) const {
        std::vector<std::string> names;
        for (const auto &e : fsys::directory_iterator(p)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    emu::line_emulator emu;
    std::vector<emu::trace_event> trace;
    std::unique_ptr<emu::virtual_line_peer> peer;
    std::function<void(const emu::out_chunk &)> on_station_chunk;  // each chunk the station sends
    std::function<void(vline::line &)> after_peer;                 // at the end of every peer turn
    fsys::path root;
    fsys::path dir;
};

}  // namespace tvk::test
