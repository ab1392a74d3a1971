// Every file-system call of a receive of two files and of a send of two
// files made to fail, one at a time (the n-th call of each kind, n swept over
// every call of that kind the undisturbed transfer makes), on the virtual
// line against the emulated station. At each point: the result and the
// error word; what went on the line (a failure to store a file answers that
// file's last block with DLE EOT, never an ACK); no temporary file and no
// partial file; the older file of a name as it was unless the new one was
// stored in its place; and the next call, without a fault, works.
//
// Before the sweep, the undisturbed receive shows the order that makes an
// acknowledged file a stored one: for each file, its writes, the flush, the
// rename and the directory's flush come before the ACK of its last block.
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fs_faults.h"
#include "tests/support/xfer_fixture.h"

namespace tvk::test {
namespace {

constexpr const char *STATION = "SWP001";
const std::string STALE = ".tvk0000ABCD.tmp";  // left by a receive that was killed

// The two files of each transfer: three blocks, and one.
const emu::bytes FIRST = pattern_bytes(5000, 1);
const emu::bytes SECOND = pattern_bytes(100, 2);
const emu::bytes OLD_FIRST = {'o', 'l', 'd', ' ', 'A'};
const emu::bytes OLD_SECOND = {'o', 'l', 'd', ' ', 'B'};

class fault_sweep : public transfer_test {
protected:
    void SetUp() override {
        transfer_test::SetUp();
        emu::station_config c;
        c.id = STATION;
        c.files = {{"A.BIN", FIRST, std::nullopt}, {"B.BIN", SECOND, std::nullopt}};
        add_station(c);
        out = root / "out";
        fsys::create_directory(out);
        write_file(out / "DATA1.BIN", FIRST);
        write_file(out / "DATA2.BIN", SECOND);
        // The line's events into the log of the file-system calls: the
        // host's answer to each data block of the station.
        emu.set_trace([this](const emu::trace_event &e) {
            trace.push_back(e);
            if (e.dir == emu::direction::station_to_host && e.u.kind == emu::unit_kind::frame && e.u.type() == 0x25)
                ++blocks_seen_;
            if (e.dir == emu::direction::host_to_station && e.u.kind == emu::unit_kind::control && blocks_seen_ > 0 &&
                !answered_[blocks_seen_ - 1]) {
                answered_[blocks_seen_ - 1] = true;
                fs_faults::note("answer to block " + std::to_string(blocks_seen_ - 1) + ": " +
                                (e.u.control == ACK ? "ACK" : e.u.control == EOT ? "EOT" : "other"));
            }
        });
        dl().transfer.fs = &fs_faults::table;
        fs_faults::disarm();
    }
    void TearDown() override {
        dl().transfer.fs = &fs::system_calls;
        fs_faults::disarm();
        transfer_test::TearDown();
    }

    // A fresh start for one call: the line's log and the answers seen.
    void new_call() {
        trace.clear();
        blocks_seen_ = 0;
        answered_.assign(16, false);
    }
    int32_t receive() {
        new_call();
        tvk_rcvprm p{};
        std::memcpy(p.station_id, STATION, 6);
        p.file_count = 2;
        return tvk_filerecv(dir.string().c_str(), &p);
    }
    int32_t send() {
        new_call();
        tvk_sndprm p{};
        std::memcpy(p.station_id, STATION, 6);
        p.file_count = 2;
        return tvk_filesend((out / "*.BIN").string().c_str(), &p);
    }
    // The target directory as an earlier session left it.
    void older_files() {
        for (const auto &e : fsys::directory_iterator(dir)) fsys::remove_all(e.path());
        write_file(dir / "A.BIN", OLD_FIRST);
        write_file(dir / "B.BIN", OLD_SECOND);
        write_file(dir / STALE, std::string("stale"));
    }
    // The host's answers to the station's data blocks, in order.
    std::vector<uint8_t> answers() const {
        std::vector<uint8_t> a;
        bool after_block = false;
        for (const auto &e : trace) {
            if (e.dir == emu::direction::station_to_host && e.u.kind == emu::unit_kind::frame && e.u.type() == 0x25)
                after_block = true;
            else if (after_block && e.dir == emu::direction::host_to_station && e.u.kind == emu::unit_kind::control) {
                a.push_back(e.u.control);
                after_block = false;
            }
        }
        return a;
    }
    // Names of the files the station stored whole since `from`.
    std::vector<std::string> stored_whole(size_t from) const {
        std::vector<std::string> names;
        const auto &files = emu.store(0).files;
        for (size_t i = from; i < files.size(); ++i)
            if (files[i].whole()) names.push_back(files[i].name);
        return names;
    }
    // Markers of the data blocks the host sent.
    std::vector<uint8_t> sent_markers() const {
        std::vector<uint8_t> m;
        for (const auto &u : host_frames())
            if (u.type() == 0x25 && u.message.size() > 2) m.push_back(u.message[2]);
        return m;
    }

    fsys::path out;
    int blocks_seen_ = 0;
    std::vector<bool> answered_ = std::vector<bool>(16, false);
};

// What a receive of A (blocks 0..2) and B (block 3) must end with.
struct receive_outcome {
    int32_t result;
    uint32_t error;
    int eot_at;              // the block answered with EOT (the last answer); -1: every block ACKed
    bool first_new;          // A.BIN holds what the station sent (else the older A.BIN)
    bool second_new;
    bool stale_left = false;  // the stale temporary file is still there
};

const uint32_t WRITE_FAILURE = ERR_FOPEN | ERR_FREAD;
const receive_outcome RECEIVED{0, 0, -1, true, true};

// The outcome when the n-th call of `op` fails.
receive_outcome expected_receive(fs_op op, int n) {
    switch (op) {
    case fs_op::open_directory:
        // Every file refused as one that cannot be created: EOT at the first
        // block; the stale file is not looked for.
        return {-1, ERR_FOPEN, 0, false, false, true};
    case fs_op::search:
        // The sweep for stale files ends; the receive does not care.
        return {0, 0, -1, true, true, n == 1};
    case fs_op::remove_unheld:
        return {0, 0, -1, true, true, true};
    case fs_op::kind_of:
    case fs_op::create:
        // A refused at its first (middle) block, or B at its only block.
        return n == 1 ? receive_outcome{-1, ERR_FOPEN, 0, false, false} : receive_outcome{-1, ERR_FOPEN, 3, true, false};
    case fs_op::write:
        // A middle block is acknowledged before it is written: its failure
        // is answered at the next block. A last block is answered after.
        if (n == 1) return {-1, WRITE_FAILURE, 1, false, false};
        if (n == 2 || n == 3) return {-1, WRITE_FAILURE, 2, false, false};
        return {-1, WRITE_FAILURE, 3, true, false};
    case fs_op::sync:
    case fs_op::rename:
        return n == 1 ? receive_outcome{-1, WRITE_FAILURE, 2, false, false}
                      : receive_outcome{-1, WRITE_FAILURE, 3, true, false};
    case fs_op::sync_directory:
        // In place, but not known to be on the disk: not acknowledged; the
        // complete file stays (the older one cannot come back).
        return n == 1 ? receive_outcome{-1, WRITE_FAILURE, 2, true, false}
                      : receive_outcome{-1, WRITE_FAILURE, 3, true, true};
    case fs_op::close:
        // After the file is stored: nothing on the disk changes.
        return RECEIVED;
    default:
        return RECEIVED;
    }
}

TEST_F(fault_sweep, ReceiveStoresEachFileBeforeItsLastBlockIsAcknowledged) {
    older_files();
    ASSERT_EQ(receive(), 0) << dump_trace();
    EXPECT_EQ(answers(), (std::vector<uint8_t>{ACK, ACK, ACK, ACK}));
    EXPECT_EQ(file_bytes(dir / "A.BIN"), FIRST);
    EXPECT_EQ(file_bytes(dir / "B.BIN"), SECOND);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"A.BIN", "B.BIN"})) << "the stale file is gone";

    // Each kind of call as often as the two files need it.
    const std::map<fs_op, int> calls = {
        {fs_op::open_directory, 1}, {fs_op::search, 2}, {fs_op::remove_unheld, 1}, {fs_op::kind_of, 2},
        {fs_op::create, 2},         {fs_op::write, 4},  {fs_op::sync, 2},          {fs_op::rename, 2},
        {fs_op::sync_directory, 2}, {fs_op::close, 2},  {fs_op::remove_held, 0},   {fs_op::read, 0},
    };
    for (const auto &[op, n] : calls) EXPECT_EQ(fs_faults::calls(op), n) << fs_op_name(op);

    // The order: stored, then acknowledged.
    std::string log;
    for (const auto &entry : fs_faults::log()) log += "  " + entry + "\n";
    const int first_answer = fs_faults::position("answer to block 2: ACK");
    const int second_answer = fs_faults::position("answer to block 3: ACK");
    const int first_rename = fs_faults::position("rename A.BIN");
    const int second_rename = fs_faults::position("rename B.BIN");
    ASSERT_GE(first_rename, 0) << log;
    ASSERT_GE(second_rename, 0) << log;
    const auto &entries = fs_faults::log();
    auto entry_at = [&](int i) { return i >= 0 && i < static_cast<int>(entries.size()) ? entries[i] : std::string(); };
    EXPECT_EQ(entry_at(first_rename - 1), "sync") << log;
    EXPECT_EQ(entry_at(first_rename + 1), "sync_directory") << log;
    EXPECT_EQ(entry_at(second_rename - 1), "sync") << log;
    EXPECT_EQ(entry_at(second_rename + 1), "sync_directory") << log;
    EXPECT_LT(first_rename + 1, first_answer) << log;
    EXPECT_LT(second_rename + 1, second_answer) << log;
    EXPECT_LT(first_answer, second_rename) << log;
}

TEST_F(fault_sweep, EveryFailingCallOfAReceive) {
    const fs_op kinds[] = {fs_op::open_directory, fs_op::search, fs_op::remove_unheld, fs_op::kind_of,
                           fs_op::create,         fs_op::write,  fs_op::sync,          fs_op::rename,
                           fs_op::sync_directory, fs_op::close,  fs_op::remove_held};
    int points = 0;
    for (fs_op op : kinds) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(fs_op_name(op)) + " #" + std::to_string(n));
            older_files();
            fs_faults::arm(op, n);
            const int32_t r = receive();
            if (!fs_faults::fired()) break;  // no n-th call of that kind
            ++points;
            const receive_outcome want = expected_receive(op, n);
            EXPECT_EQ(r, want.result) << dump_trace();
            EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), want.error);
            const std::vector<uint8_t> a = answers();
            ASSERT_FALSE(a.empty()) << dump_trace();
            if (want.eot_at < 0) {
                EXPECT_EQ(a, std::vector<uint8_t>(4, ACK));
            } else {
                std::vector<uint8_t> expected(static_cast<size_t>(want.eot_at), ACK);
                expected.push_back(EOT);
                EXPECT_EQ(a, expected) << "the answers to the blocks\n" << dump_trace();
            }
            EXPECT_EQ(file_bytes(dir / "A.BIN"), want.first_new ? FIRST : OLD_FIRST);
            EXPECT_EQ(file_bytes(dir / "B.BIN"), want.second_new ? SECOND : OLD_SECOND);
            std::vector<std::string> names{"A.BIN", "B.BIN"};
            if (want.stale_left) names.insert(names.begin(), STALE);
            EXPECT_EQ(dir_entries(dir), names) << "no temporary file of this receive is left";
            EXPECT_EQ(lk().link_state, ST_IDLE);

            // The next call works.
            fs_faults::disarm();
            EXPECT_EQ(receive(), 0) << dump_trace();
            EXPECT_EQ(file_bytes(dir / "A.BIN"), FIRST);
            EXPECT_EQ(file_bytes(dir / "B.BIN"), SECOND);
            EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"A.BIN", "B.BIN"}));
        }
    }
    EXPECT_EQ(points, 1 + 2 + 1 + 2 + 2 + 4 + 2 + 2 + 2 + 2);
}

// What a send of DATA1.BIN (three blocks) and DATA2.BIN (one) must end with.
struct send_outcome {
    int32_t result;
    uint32_t error;
    std::vector<std::string> whole;  // the files the station now holds whole
    std::vector<uint8_t> markers;    // the data blocks that went out
    bool closed;                     // the host ended the transfer with its EOT
};

send_outcome expected_send(fs_op op, int n) {
    const std::vector<uint8_t> first{MARK_NEXT, MARK_NEXT, MARK_LAST};
    switch (op) {
    case fs_op::search:
        // The first search: nothing matches (-15). A later step: the call
        // ends (-1), the first file sent when the failure came after it.
        if (n == 1) return {RESULT_BAD_ARGUMENT, 0, {}, {}, false};
        if (n <= 3) return {-1, 0, {}, {}, false};
        return {-1, 0, {"DATA1.BIN"}, first, false};
    case fs_op::open_for_read:
    case fs_op::length:
        // A file that cannot be opened: nothing on the line for it.
        if (n == 1) return {-1, ERR_FOPEN, {}, {}, false};
        return {-1, ERR_FOPEN, {"DATA1.BIN"}, first, false};
    case fs_op::read:
        // A block that cannot be read goes out as an abandoned one; after
        // the last file's, acknowledged, the host closes the transfer.
        if (n == 1) return {-1, ERR_FREAD, {}, {MARK_ABORT}, false};
        return {-1, ERR_FREAD, {"DATA1.BIN"}, {MARK_NEXT, MARK_NEXT, MARK_LAST, MARK_ABORT}, true};
    default:
        // A file sent is only read: a failing close changes nothing.
        return {0, 0, {"DATA1.BIN", "DATA2.BIN"}, {MARK_NEXT, MARK_NEXT, MARK_LAST, MARK_LAST}, true};
    }
}

TEST_F(fault_sweep, EveryFailingCallOfASend) {
    ASSERT_EQ(send(), 0) << dump_trace();
    const std::map<fs_op, int> calls = {{fs_op::search, 6}, {fs_op::open_for_read, 2}, {fs_op::length, 2},
                                        {fs_op::read, 2},   {fs_op::close, 2},         {fs_op::create, 0}};
    for (const auto &[op, n] : calls) EXPECT_EQ(fs_faults::calls(op), n) << fs_op_name(op);

    const fs_op kinds[] = {fs_op::search, fs_op::open_for_read, fs_op::length, fs_op::read, fs_op::close};
    int points = 0;
    for (fs_op op : kinds) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(fs_op_name(op)) + " #" + std::to_string(n));
            // A station that has left any earlier transfer.
            emu.restore_line(0);
            const size_t stored_before = emu.store(0).files.size();
            fs_faults::arm(op, n);
            const int32_t r = send();
            if (!fs_faults::fired()) break;
            ++points;
            const send_outcome want = expected_send(op, n);
            EXPECT_EQ(r, want.result) << dump_trace();
            EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), want.error);
            EXPECT_EQ(stored_whole(stored_before), want.whole) << dump_trace();
            EXPECT_EQ(sent_markers(), want.markers) << dump_trace();
            const std::vector<uint8_t> controls = host_controls();
            EXPECT_EQ(!controls.empty() && controls.back() == EOT, want.closed) << dump_trace();
            EXPECT_EQ(file_bytes(out / "DATA1.BIN"), FIRST) << "a file sent is never changed";
            EXPECT_EQ(file_bytes(out / "DATA2.BIN"), SECOND);

            // The next call works: a new transfer, both files whole.
            fs_faults::disarm();
            const size_t before_next = emu.store(0).files.size();
            EXPECT_EQ(send(), 0) << dump_trace();
            EXPECT_EQ(stored_whole(before_next), (std::vector<std::string>{"DATA1.BIN", "DATA2.BIN"}));
        }
    }
    EXPECT_EQ(points, 6 + 2 + 2 + 2 + 2);
}

}  // namespace
}  // namespace tvk::test
