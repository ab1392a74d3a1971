// A hostile station, row by row: the emulator's faults and raw bytes of any
// kind (noise, frames past the length limit, frames of the wrong type in
// each state, replayed sequence numbers, floods of DLE ENQ, answers just
// after a timeout, answers left over from an earlier call, names that must
// not become files), in a poll, a receive, a send and a disconnect on the
// virtual line. Each row gives the result and the exact error word the call
// must end with, the files that must be on disk afterwards, and the call must
// end within its deadlines; then the same kind of call on a quiet line works.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "control/control.h"
#include "emulator/line_emulator.h"
#include "link/link.h"
#include "station/station.h"
#include "tarvik32.h"
#include "tests/support/fault_rule.h"
#include "tests/support/mutating_peer.h"
#include "tests/support/port_fixture.h"
#include "tests/support/scripted_station.h"
#include "transfer/records.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

namespace fsys = std::filesystem;
using emu::bytes;
using emu::fault_kind;
using emu::fault_point;

enum class exchange { poll, receive, send, disconnect };

// Settings of every row: reply timeout 1000 ms, so the receiver waits
// T = 2000 ms; poll timeout 100 ms; 3 retries.
constexpr uint32_t T = 2000;
// No row may take longer, in virtual time: 4 waits for each of a dozen
// messages, with room for repeats without progress up to their bound.
constexpr uint32_t CALL_LIMIT_MS = 200000;

const bytes FILE_A = [] {
    bytes b(3000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
    return b;
}();
const bytes FILE_B(100, 0x5A);
const bytes SEND_FILE = [] {
    bytes b(5000);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
    return b;
}();

bytes frame(const bytes &m) { return emu::frame_bytes(m); }
bytes ctl(uint8_t c) { return emu::control_bytes(c); }
bool is_frame(const emu::out_chunk &c, uint8_t type) {
    emu::unit_decoder d(0);
    std::vector<emu::unit> u;
    d.feed(0, c.data, u);
    return !u.empty() && u[0].kind == emu::unit_kind::frame && u[0].type() == type;
}
uint8_t seq_of(const emu::out_chunk &c) { return c.data.size() > 2 ? c.data[2] : 0; }

// What a row may set up before the call.
struct setup {
    emu::station_config &station;  // ST0001: serves A.BIN and B.BIN, stores what it is sent
    mutating_peer &peer;
    vline::line &line;
    fsys::path out;  // the send directory (DATA.BIN in it)
    std::string &send_pattern;
    std::optional<uint32_t> &hung_up_at;  // when the line hung up, if a row hangs it up
    std::function<void(vline::line &)> &tick;  // runs before every turn of the peer while the call runs
};

struct hostile_row {
    const char *name;
    exchange kind;
    std::function<void(setup &)> arrange;
    int32_t result;
    uint32_t error_word;
    std::vector<std::string> kept = {};  // receive: the files on disk afterwards (whole)
};

// Every chunk of station `s` dropped (so raw bytes speak alone).
mutating_peer::mutator silence_station(int s = 0) {
    return [s](const emu::out_chunk &c) -> std::vector<mutating_peer::arrival> {
        if (c.station == s) return {};
        return {{0, c.data}};
    };
}

// The n-th chunk (1-based) that is a frame of `type` replaced by make(chunk).
mutating_peer::mutator replace_frame(uint8_t type, int n, std::function<bytes(const emu::out_chunk &)> make) {
    auto seen = std::make_shared<int>(0);
    return [=](const emu::out_chunk &c) -> std::vector<mutating_peer::arrival> {
        if (is_frame(c, type) && ++*seen == n) return {{0, make(c)}};
        return {{0, c.data}};
    };
}

// The line hangs up (the far end closes) instead of the n-th chunk that
// `pick` chooses.
std::function<void(setup &)> hang_up_at(int n, std::function<bool(const emu::out_chunk &)> pick) {
    return [n, pick](setup &s) {
        auto seen = std::make_shared<int>(0);
        vline::line *ln = &s.line;
        std::optional<uint32_t> *at = &s.hung_up_at;
        s.peer.mutate = [=](const emu::out_chunk &c) -> std::vector<mutating_peer::arrival> {
            if (!*at && pick(c) && ++*seen == n) {
                ln->hang_up();
                *at = ln->now();
                return {};
            }
            return {{0, c.data}};
        };
    };
}
bool any_chunk(const emu::out_chunk &) { return true; }

bytes noise(size_t n, uint32_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(seed >> 16);
        if (b[i] == emu::DLE) b[i] = 0x11;  // bytes that never start a unit
    }
    return b;
}

std::vector<hostile_row> rows() {
    using S = setup &;
    std::vector<hostile_row> r;
    // ---- receive: two files asked for, A.BIN (3000 bytes) and B.BIN (100) ----
    r.push_back({"receive_clean", exchange::receive, [](S) {}, 0, 0, {"A.BIN", "B.BIN"}});
    r.push_back({"receive_header_never_comes", exchange::receive,
                 [](S s) { s.station.faults = {rule(fault_kind::drop_line, fault_point::header)}; }, -1,
                 TVK_ERR_NORESP});
    r.push_back({"receive_eot_instead_of_header", exchange::receive,
                 [](S s) { s.station.faults = {rule(fault_kind::eot, fault_point::header)}; }, -1, TVK_ERR_PEEREOT});
    r.push_back({"receive_first_file_abandoned", exchange::receive,
                 [](S s) {
                     auto f = rule(fault_kind::abort_file, fault_point::block);
                     f.file = 0;
                     s.station.faults = {f};
                 },
                 -1, TVK_ERR_PEERABORT, {"B.BIN"}});
    r.push_back({"receive_one_damaged_block", exchange::receive,
                 [](S s) { s.station.faults = {rule(fault_kind::corrupt, fault_point::block)}; }, 0, 0,
                 {"A.BIN", "B.BIN"}});
    r.push_back({"receive_every_block_damaged", exchange::receive,
                 [](S s) { s.station.faults = {rule(fault_kind::corrupt, fault_point::block, 1, 0)}; }, -1,
                 TVK_ERR_PROTO});
    r.push_back({"receive_line_dropped_mid_file", exchange::receive,
                 [](S s) { s.station.faults = {rule(fault_kind::drop_line, fault_point::block, 2)}; }, -1,
                 TVK_ERR_NORESP});
    // Every block of both files received, written and acknowledged: they stay.
    r.push_back({"receive_closing_eot_never_comes", exchange::receive,
                 [](S s) { s.station.faults = {rule(fault_kind::silent, fault_point::end_eot, 1, 0)}; }, -1,
                 TVK_ERR_NORESP, {"A.BIN", "B.BIN"}});
    r.push_back({"receive_third_header_where_the_end_belongs", exchange::receive,
                 [](S s) { s.station.files.push_back({"C.BIN", bytes(10, 1), std::nullopt}); }, -1, TVK_ERR_PROTO,
                 {"A.BIN", "B.BIN"}});
    r.push_back({"receive_enq_flood", exchange::receive,
                 [](S s) {
                     s.peer.mutate = silence_station();
                     s.peer.raw = [](const emu::unit &) { return ctl(emu::ENQ); };
                 },
                 -1, TVK_ERR_PROTO});
    r.push_back({"receive_block_replayed_without_enq", exchange::receive,
                 [](S s) { s.station.faults = {rule(fault_kind::repeat, fault_point::block)}; }, -1, TVK_ERR_PROTO});
    r.push_back({"receive_poll_reply_type_in_request_state", exchange::receive,
                 [](S s) {
                     s.peer.mutate = replace_frame(0x24, 1, [](const emu::out_chunk &c) {
                         return frame({seq_of(c), 0x21, 'S', 'T', '0', '0', '0', '1', 0, 0, 0, 1, 0, 0, 0, 1});
                     });
                 },
                 -1, TVK_ERR_PROTO});
    r.push_back({"receive_header_type_in_data_state", exchange::receive,
                 [](S s) {
                     s.peer.mutate = replace_frame(0x25, 1, [](const emu::out_chunk &c) {
                         bytes m{seq_of(c), 0x24};
                         for (char ch : std::string("X       BIN")) m.push_back(static_cast<uint8_t>(ch));
                         return frame(m);
                     });
                 },
                 -1, TVK_ERR_PROTO});
    r.push_back({"receive_block_type_in_next_state", exchange::receive,
                 [](S s) {
                     s.peer.mutate = replace_frame(0x24, 2, [](const emu::out_chunk &c) {
                         return frame({seq_of(c), 0x25, 0xFF, 1, 2, 3});
                     });
                 },
                 -1, TVK_ERR_PROTO, {"A.BIN"}});
    r.push_back({"receive_unknown_type_in_data_state", exchange::receive,
                 [](S s) {
                     s.peer.mutate = replace_frame(0x25, 2, [](const emu::out_chunk &c) {
                         return frame({seq_of(c), 0x31, 0, 0});
                     });
                 },
                 -1, TVK_ERR_PROTO});
    // Dropped by the receiver; the station sends its header again.
    r.push_back({"receive_oversized_header", exchange::receive,
                 [](S s) {
                     s.peer.mutate = replace_frame(0x24, 1, [](const emu::out_chunk &c) {
                         bytes m(4201, 0x41);
                         m[0] = seq_of(c);
                         m[1] = 0x24;
                         return frame(m);
                     });
                 },
                 0, 0, {"A.BIN", "B.BIN"}});
    r.push_back({"receive_noise_instead_of_every_answer", exchange::receive,
                 [](S s) {
                     s.peer.mutate = silence_station();
                     s.peer.raw = [](const emu::unit &u) { return noise(200, u.at_ms); };
                 },
                 -1, TVK_ERR_NORESP});
    r.push_back({"receive_header_just_after_a_timeout", exchange::receive,
                 [](S s) {
                     auto first = std::make_shared<bool>(true);
                     s.peer.mutate = [first](const emu::out_chunk &c) -> std::vector<mutating_peer::arrival> {
                         if (*first && is_frame(c, 0x24)) {
                             *first = false;
                             return {{T + 20, c.data}};
                         }
                         return {{0, c.data}};
                     };
                 },
                 0, 0, {"A.BIN", "B.BIN"}});
    // A late header of an earlier transfer waits in the input queue.
    r.push_back({"receive_answer_left_over_from_an_earlier_call", exchange::receive,
                 [](S s) {
                     bytes old{33, 0x24};
                     for (char ch : std::string("OLD     BIN")) old.push_back(static_cast<uint8_t>(ch));
                     s.line.arrive_now(frame(old));
                     s.line.advance(1);
                 },
                 0, 0, {"A.BIN", "B.BIN"}});
    // The line hangs up: the exchange ends at once as a line failure.
    r.push_back({"receive_line_hung_up_mid_file", exchange::receive,
                 hang_up_at(2, [](const emu::out_chunk &c) { return is_frame(c, 0x25); }), -1, TVK_ERR_LINEGONE});
    r.push_back({"receive_line_hung_up_before_the_second_file", exchange::receive,
                 hang_up_at(2, [](const emu::out_chunk &c) { return is_frame(c, 0x24); }), -1, TVK_ERR_LINEGONE,
                 {"A.BIN"}});
    for (const char *field : {"..         ", ".          ", "A/B     TXT", "A\\B     TXT", "A:B     TXT",
                              "A\x01      TXT", "           "}) {
        r.push_back({"receive_refused_name", exchange::receive,
                     [field](S s) { s.station.files[0].name_field = std::string(field, 11); }, -1, TVK_ERR_FOPEN});
    }

    // ---- send: DATA.BIN, 5000 bytes ----
    r.push_back({"send_clean", exchange::send, [](S) {}, 0, 0});
    r.push_back({"send_every_frame_refused", exchange::send,
                 [](S s) { s.station.faults = {rule(fault_kind::nak, fault_point::any, 1, 0)}; }, -1, TVK_ERR_PROTO});
    r.push_back({"send_eot_instead_of_request_ack", exchange::send,
                 [](S s) { s.station.faults = {rule(fault_kind::eot, fault_point::request_ack)}; }, -1,
                 TVK_ERR_PEEREOT});
    r.push_back({"send_request_ack_lost_once", exchange::send,
                 [](S s) { s.station.faults = {rule(fault_kind::silent, fault_point::request_ack)}; }, 0, 0});
    r.push_back({"send_enq_from_the_station", exchange::send,
                 [](S s) { s.station.faults = {rule(fault_kind::enq, fault_point::header_ack)}; }, -1, TVK_ERR_PROTO});
    r.push_back({"send_header_type_where_an_ack_belongs", exchange::send,
                 [](S s) {
                     auto n = std::make_shared<int>(0);
                     s.peer.mutate = [n](const emu::out_chunk &c) -> std::vector<mutating_peer::arrival> {
                         if (c.data == ctl(emu::ACK) && ++*n == 2) return {{0, frame({40, 0x24, 'Z'})}};
                         return {{0, c.data}};
                     };
                 },
                 -1, TVK_ERR_PROTO});
    // ACKs only in answer to DLE ENQ, never to a frame: past the bound of
    // repeats the frame is given up as unanswered.
    r.push_back({"send_acks_only_enq_never_the_block", exchange::send,
                 [](S s) { s.station.faults = {rule(fault_kind::silent, fault_point::block_ack, 1, 0)}; }, -1,
                 TVK_ERR_NORESP});
    r.push_back({"send_enq_flood", exchange::send,
                 [](S s) {
                     s.peer.mutate = silence_station();
                     s.peer.raw = [](const emu::unit &) { return ctl(emu::ENQ); };
                 },
                 -1, TVK_ERR_PROTO});
    r.push_back({"send_name_with_a_space", exchange::send,
                 [](S s) {
                     std::ofstream(s.out / "MY FILE.BIN", std::ios::binary) << "data";
                     s.send_pattern = (s.out / "MY FILE.BIN").string();
                 },
                 -1, TVK_ERR_FOPEN});
    r.push_back({"send_ack_left_over_from_an_earlier_call", exchange::send,
                 [](S s) {
                     s.line.arrive_now(ctl(emu::ACK));
                     s.line.advance(1);
                 },
                 0, 0});

    r.push_back({"send_line_hung_up_mid_file", exchange::send,
                 hang_up_at(3, [](const emu::out_chunk &c) { return c.data == ctl(emu::ACK); }), -1, TVK_ERR_LINEGONE});

    // ---- poll: ST0001..ST0003 ----
    r.push_back({"poll_clean", exchange::poll, [](S) {}, 3, 0});
    r.push_back({"poll_reply_always_damaged", exchange::poll,
                 [](S s) { s.station.faults = {rule(fault_kind::corrupt, fault_point::poll_reply, 1, 0)}; }, 2, 0});
    r.push_back({"poll_data_block_for_a_reply", exchange::poll,
                 [](S s) {
                     s.peer.mutate = replace_frame(0x21, 1, [](const emu::out_chunk &) { return frame({0, 0x25, 0}); });
                 },
                 2, 0});
    r.push_back({"poll_enq_flood", exchange::poll,
                 [](S s) {
                     s.peer.mutate = [](const emu::out_chunk &) { return std::vector<mutating_peer::arrival>{}; };
                     s.peer.raw = [](const emu::unit &) { return ctl(emu::ENQ); };
                 },
                 0, 0});
    r.push_back({"poll_reply_just_after_the_timeout", exchange::poll,
                 [](S s) {
                     s.peer.mutate = [](const emu::out_chunk &c) -> std::vector<mutating_peer::arrival> {
                         return {{c.station == 2 ? 120u : 0u, c.data}};
                     };
                 },
                 2, 0});

    r.push_back({"poll_line_hung_up", exchange::poll, hang_up_at(1, any_chunk), -1, TVK_ERR_LINEGONE});

    // ---- disconnect ST0001 ----
    r.push_back({"disconnect_clean", exchange::disconnect, [](S) {}, 0, 0});
    r.push_back({"disconnect_refused_every_time", exchange::disconnect,
                 [](S s) { s.station.faults = {rule(fault_kind::nak, fault_point::disconnect_ack, 1, 0)}; }, -1,
                 TVK_ERR_PROTO});
    r.push_back({"disconnect_never_answered", exchange::disconnect,
                 [](S s) { s.station.faults = {rule(fault_kind::drop_line, fault_point::disconnect_ack)}; }, -1,
                 TVK_ERR_NORESP});
    r.push_back({"disconnect_acks_only_enq", exchange::disconnect,
                 [](S s) { s.station.faults = {rule(fault_kind::silent, fault_point::disconnect_ack, 1, 0)}; }, -1,
                 TVK_ERR_NORESP});
    r.push_back({"disconnect_frame_for_an_ack", exchange::disconnect,
                 [](S s) {
                     s.peer.mutate = silence_station();
                     s.peer.raw = [](const emu::unit &u) {
                         return u.kind == emu::unit_kind::frame ? frame({33, 0x21, 0}) : bytes{};
                     };
                 },
                 -1, TVK_ERR_PROTO});
    r.push_back({"disconnect_eot", exchange::disconnect,
                 [](S s) { s.station.faults = {rule(fault_kind::eot, fault_point::disconnect_ack)}; }, -1,
                 TVK_ERR_PEEREOT});
    r.push_back({"disconnect_line_hung_up", exchange::disconnect, hang_up_at(1, any_chunk), -1, TVK_ERR_LINEGONE});
    return r;
}

// Broken frames, one before every deadline (each re-arms the wait), from a
// station that says nothing else. Counted as repeats without progress, they
// end the exchange as spent retries do: a protocol error (EOT sent), or in
// a poll no answer of that station.
bytes cut_frame() { return {emu::DLE, 0x02, 33, 0x24, 'A', 'B', emu::DLE, 'x'}; }  // DLE x inside a frame
bytes long_frame() {
    bytes b = {emu::DLE, 0x02, 33, 0x24};
    b.resize(4 + 4300, 0x41);  // past the 4200 bytes a frame may hold, never ended
    return b;
}
std::function<void(setup &)> broken_frames_every(uint32_t period_ms, bytes broken) {
    return [period_ms, broken](setup &s) {
        s.peer.mutate = [](const emu::out_chunk &) { return std::vector<mutating_peer::arrival>{}; };
        auto next = std::make_shared<std::optional<uint32_t>>();
        s.tick = [=](vline::line &l) {
            if (!*next) *next = l.now() + period_ms;
            while (static_cast<int32_t>(l.now() - **next) >= 0) {
                l.arrive(**next, broken);
                **next += period_ms;
            }
            l.wake_at(**next);
        };
    };
}

std::vector<hostile_row> broken_frame_rows() {
    std::vector<hostile_row> r;
    for (const auto &[what, broken] : {std::pair<const char *, bytes>{"cut", cut_frame()}, {"long", long_frame()}}) {
        const std::string w = what;
        r.push_back({w == "cut" ? "receive_cut_frame_before_every_deadline" : "receive_long_frame_before_every_deadline",
                     exchange::receive, broken_frames_every(T - 100, broken), -1, TVK_ERR_PROTO});
        r.push_back({w == "cut" ? "send_cut_frame_before_every_deadline" : "send_long_frame_before_every_deadline",
                     exchange::send, broken_frames_every(T - 100, broken), -1, TVK_ERR_PROTO});
        r.push_back({w == "cut" ? "disconnect_cut_frame_before_every_deadline"
                                : "disconnect_long_frame_before_every_deadline",
                     exchange::disconnect, broken_frames_every(T - 100, broken), -1, TVK_ERR_PROTO});
    }
    // The poll timeout is 100 ms: the stations answer nothing but broken frames.
    r.push_back({"poll_cut_frame_before_every_deadline", exchange::poll, broken_frames_every(90, cut_frame()), 0, 0});
    return r;
}

void PrintTo(const hostile_row &r, std::ostream *os) { *os << r.name; }

std::string row_name(const testing::TestParamInfo<hostile_row> &i) {
    return std::to_string(i.index) + "_" + i.param.name;
}

class HostileStation : public open_vline_test, public testing::WithParamInterface<hostile_row> {
protected:
    void SetUp() override {
        open_vline_test::SetUp();
        reset_station_state();
        dl().transfer.rcv_desc = receive_desc{};
        dl().transfer.snd_desc = send_desc{};
        char tmpl[] = "/tmp/tvk-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        jail = root / "jail";
        in = jail / "in";
        out = root / "out";
        fsys::create_directories(in);
        fsys::create_directories(out);
        std::ofstream(out / "DATA.BIN", std::ios::binary)
            .write(reinterpret_cast<const char *>(SEND_FILE.data()), static_cast<std::streamsize>(SEND_FILE.size()));
        pattern = (out / "*.BIN").string();
    }
    void TearDown() override {
        peer.reset();
        std::error_code ec;
        fsys::remove_all(root, ec);
        open_vline_test::TearDown();
    }

    int32_t call(exchange kind) {
        switch (kind) {
        case exchange::poll: {
            int32_t pos = 1;
            return tvk_polling(&pos, 3);
        }
        case exchange::receive: {
            tvk_rcvprm p{{'S', 'T', '0', '0', '0', '1'}, {0, 0}, 0, 2, 0};
            return tvk_filerecv(in.c_str(), &p);
        }
        case exchange::send: {
            tvk_sndprm p{{'S', 'T', '0', '0', '0', '1'}, {0, 0}, 0, 1, 0, 0, 0};
            return tvk_filesend(pattern.c_str(), &p);
        }
        case exchange::disconnect: {
            tvk_discprm d{{'S', 'T', '0', '0', '0', '1'}};
            return tvk_disconnect(0, &d);
        }
        }
        return -99;
    }

    std::vector<std::string> names_in(const fsys::path &p) const {
        std::vector<std::string> n;
        for (const auto &e : fsys::directory_iterator(p)) n.push_back(e.path().filename().string());
        std::sort(n.begin(), n.end());
        return n;
    }
    bytes content(const fsys::path &p) const {
        std::ifstream f(p, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    emu::line_emulator emu;
    std::unique_ptr<mutating_peer> peer;
    fsys::path root, jail, in, out;
    std::string pattern;
};

TEST_P(HostileStation, EndsWithItsResultAndErrorWordKeepsOnlyWholeFilesAndTheNextCallWorks) {
    const hostile_row &row = GetParam();
    peer = std::make_unique<mutating_peer>(line, emu);
    emu::station_config st;
    st.id = "ST0001";
    st.files = {{"A.BIN", FILE_A, std::nullopt}, {"B.BIN", FILE_B, std::nullopt}};
    std::optional<uint32_t> hung_up_at;
    std::function<void(vline::line &)> tick;
    setup s{st, *peer, line, out, pattern, hung_up_at, tick};
    row.arrange(s);
    emu.add_station(st);
    for (const char *id : {"ST0002", "ST0003"}) {
        emu::station_config other;
        other.id = id;
        emu.add_station(other);
    }
    for (const char *id : {"ST0001", "ST0002", "ST0003"}) tvk_idtbladd(id);

    // A call that would outlive its deadlines is stopped here, and fails.
    const uint32_t start = line.now();
    bool overran = false;
    peer->before_turn = [&](vline::line &l) {
        if (tick) tick(l);
        if (!overran && l.now() - start > CALL_LIMIT_MS) {
            overran = true;
            tvk_stopreq();
        }
    };
    const int32_t r = call(row.kind);
    const uint32_t word = static_cast<uint32_t>(tvk_geterrinf());
    EXPECT_FALSE(overran) << "the call ran past " << CALL_LIMIT_MS << " ms of virtual time";
    if (hung_up_at) {
        // Nothing waits on a line that is gone: at most the turnaround and
        // the wait slices that notice it.
        EXPECT_LE(line.now() - *hung_up_at, 100u) << "the call ends at once when the line hangs up";
    }
    EXPECT_EQ(r, row.result);
    EXPECT_EQ(word, row.error_word) << std::hex << "error word 0x" << word;
    if (row.kind == exchange::receive) {
        EXPECT_EQ(names_in(jail), std::vector<std::string>{"in"}) << "nothing beside the target directory";
        EXPECT_EQ(names_in(in), row.kept) << "the files kept";
        for (const std::string &name : names_in(in))
            EXPECT_EQ(content(in / name), name == "A.BIN" ? FILE_A : FILE_B) << name << " is kept only whole";
    }
    if (row.kind == exchange::send && r == 0) {
        const auto &files = emu.store(0).files;
        ASSERT_FALSE(files.empty());
        EXPECT_TRUE(files.back().whole());
        EXPECT_EQ(files.back().data, SEND_FILE);
    }

    // The next call of the same kind, on a quiet line, to a well-behaved
    // station: late answers have arrived by now and must not disturb it.
    peer->before_turn = nullptr;
    peer->mutate = nullptr;
    peer->raw = nullptr;
    for (int i = 0; i < 100 && emu.next_deadline(); ++i) line.advance(T);
    line.advance(2 * T);
    emu.config(0).faults.clear();
    emu.config(0).files = {{"A.BIN", FILE_A, std::nullopt}, {"B.BIN", FILE_B, std::nullopt}};
    emu.restore_line(0);
    if (hung_up_at) {  // a line that is gone stays so until the port is closed
        tvk_close();
        tvk_comprm settings = default_settings();
        ASSERT_EQ(tvk_open(0, &settings), 0);
    }
    for (const auto &e : fsys::directory_iterator(in)) fsys::remove(e.path());
    pattern = (out / "DATA.BIN").string();
    const int32_t again = call(row.kind);
    EXPECT_EQ(again, row.kind == exchange::poll ? 3 : 0) << "the next call, error word " << tvk_geterrinf();
    if (row.kind == exchange::receive) {
        EXPECT_EQ(names_in(in), (std::vector<std::string>{"A.BIN", "B.BIN"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileStation, testing::ValuesIn(rows()), row_name);
INSTANTIATE_TEST_SUITE_P(BrokenFrames, HostileStation, testing::ValuesIn(broken_frame_rows()), row_name);

}  // namespace
}  // namespace tvk::test
