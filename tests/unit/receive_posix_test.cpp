// File receive against the emulated station on the virtual line: local
// names and paths, hostile names, the failure table, the final ACK, deletion
// of every file not received whole, progress and stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "tests/support/xfer_fixture.h"
#include "transfer/receive.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

using emu::fault_kind;
using emu::fault_point;

constexpr const char *STATION = "RCV001";

class receive_test : public transfer_test {
protected:
    tvk_rcvprm params(int32_t count, int32_t total = 0) const {
        tvk_rcvprm p{};
        std::memcpy(p.station_id, STATION, 6);
        p.file_count = count;
        p.total_bytes = total;
        return p;
    }
    emu::station_config station(std::vector<emu::served_file> files) const {
        emu::station_config c;
        c.id = STATION;
        c.files = std::move(files);
        return c;
    }
    int32_t receive(const std::string &directory, int32_t count, int32_t total = 0) {
        const tvk_rcvprm p = params(count, total);
        return tvk_filerecv(directory.c_str(), &p);
    }
    // The data blocks the station sent, in order.
    std::vector<emu::unit> station_blocks() const {
        std::vector<emu::unit> b;
        for (const auto &u : units(emu::direction::station_to_host))
            if (u.kind == emu::unit_kind::frame && u.type() == 0x25) b.push_back(u);
        return b;
    }
    // What the host sent right after the station's n-th data block (0-based).
    uint8_t host_answer_to_block(size_t n) const {
        size_t blocks = 0;
        bool after = false;
        for (const auto &e : trace) {
            if (e.dir == emu::direction::station_to_host && e.u.kind == emu::unit_kind::frame && e.u.type() == 0x25) {
                after = blocks++ == n;
                continue;
            }
            if (after && e.dir == emu::direction::host_to_station && e.u.kind == emu::unit_kind::control)
                return e.u.control;
        }
        return 0;
    }
};

emu::served_file named(const std::string &field, emu::bytes data) {
    emu::served_file f;
    f.name = "label";
    f.name_field = field;
    f.data = std::move(data);
    return f;
}
emu::served_file file(const std::string &name, emu::bytes data) { return {name, std::move(data), std::nullopt}; }
// The station abandons one file (0-based) at one of its blocks (0-based).
emu::fault_rule abort_at(int file, int block) {
    emu::fault_rule r;
    r.kind = fault_kind::abort_file;
    r.point = fault_point::block;
    r.file = file;
    r.block = block;
    return r;
}

// ---- names and paths ---------------------------------------------------------

struct name_case {
    const char *field;
    const char *local;
};
constexpr name_case NAME_CASES[] = {
    {"ABC     TXT", "ABC.TXT"},
    {"README     ", "README"},
    {"A B     C  ", "A.C"},
    {"NAMEFILEEXT", "NAMEFILE.EXT"},
};

TEST_F(receive_test, NameFieldGivesTheLocalEightDotThreeName) {
    add_station(station({}));
    int n = 0;
    for (const auto &c : NAME_CASES) {
        SCOPED_TRACE(c.field);
        const fsys::path target = root / ("case" + std::to_string(n++));
        fsys::create_directory(target);
        emu.config(0).files = {named(c.field, pattern_bytes(300))};
        ASSERT_EQ(receive(target.string(), 1), 0) << dump_trace();
        EXPECT_EQ(dir_entries(target), std::vector<std::string>{c.local});
        EXPECT_EQ(file_bytes(target / c.local), pattern_bytes(300));
        char shown[256];
        ASSERT_EQ(tvk_getcomfname(shown), 0);
        EXPECT_STREQ(shown, c.local);
    }
}

TEST_F(receive_test, DirectoryFormsGiveTheSamePath) {
    add_station(station({file("ABC.TXT", pattern_bytes(100))}));
    const std::string forms[] = {dir.string(), dir.string() + "/", dir.string() + "\nmore text/x"};
    for (const auto &form : forms) {
        SCOPED_TRACE(form);
        fsys::remove(dir / "ABC.TXT");
        ASSERT_EQ(receive(form, 1), 0) << dump_trace();
        EXPECT_EQ(file_bytes(dir / "ABC.TXT"), pattern_bytes(100));
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"});
    }
}

TEST_F(receive_test, ExistingFileIsTruncatedAndOverwritten) {
    write_file(dir / "ABC.TXT", emu::bytes(10000, 'x'));
    add_station(station({file("ABC.TXT", pattern_bytes(100))}));
    ASSERT_EQ(receive(dir.string(), 1), 0);
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), pattern_bytes(100));
}

// ---- hostile names -----------------------------------------------------------

TEST_F(receive_test, HostileNamesAreRefusedAndNothingIsCreated) {
    const std::string fields[] = {
        std::string("..         "), std::string(".          "), std::string("A/B     TXT"),
        std::string("..      /  "), std::string("A\\B     TXT"), std::string("C:X     TXT"),
        std::string("AB\x01     TXT"), std::string("AB\x1b[2J  TXT"), std::string("AB\0CD   TXT", 11),
        std::string("           "), std::string("ABC     \x7f  "),
    };
    add_station(station({}));
    for (const auto &field : fields) {
        SCOPED_TRACE(::testing::PrintToString(field));
        trace.clear();
        emu.config(0).files = {named(field, pattern_bytes(3000))};
        EXPECT_EQ(receive(dir.string(), 1), -1);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()) & ERR_FOPEN, ERR_FOPEN);
        EXPECT_TRUE(dir_entries(dir).empty());
        EXPECT_EQ(dir_entries(root), std::vector<std::string>{"in"});  // nothing beside it either
        EXPECT_EQ(host_answer_to_block(0), EOT) << dump_trace();
        EXPECT_EQ(station_blocks().size(), 1u);
    }
}

TEST_F(receive_test, SymlinkInTheTargetDirectoryIsNotFollowed) {
    const fsys::path victim = root / "victim";
    write_file(victim, std::string("keep me"));
    fsys::create_symlink(victim, dir / "ABC.TXT");
    add_station(station({file("ABC.TXT", pattern_bytes(100))}));
    EXPECT_EQ(receive(dir.string(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()) & ERR_FOPEN, ERR_FOPEN);
    EXPECT_EQ(file_bytes(victim), (emu::bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_TRUE(fsys::is_symlink(dir / "ABC.TXT"));
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"}) << "no temporary file left";
}

TEST_F(receive_test, PathOfTwoHundredSixtyBytesCannotBeCreated) {
    add_station(station({file("ABC.TXT", pattern_bytes(10))}));
    // dir + '/' + "ABC.TXT" = 260 characters: with its NUL one byte too long.
    std::string deep = dir.string() + "/";
    deep.resize(260 - 1 - 7, 'd');  // one long directory name
    ASSERT_EQ(deep.size() + 1 + 7, 260u);
    fsys::create_directories(deep);
    EXPECT_EQ(receive(deep, 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
    EXPECT_TRUE(dir_entries(deep).empty());

    // One byte shorter fits.
    const std::string shorter = deep.substr(0, deep.size() - 1);
    fsys::create_directories(shorter);
    EXPECT_EQ(receive(shorter, 1), 0) << dump_trace();
    EXPECT_EQ(file_bytes(fsys::path(shorter) / "ABC.TXT"), pattern_bytes(10));
}

TEST_F(receive_test, EmptyDirectoryCannotBeCreatedIn) {
    add_station(station({file("ABC.TXT", pattern_bytes(10))}));
    EXPECT_EQ(receive("", 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
    EXPECT_EQ(host_answer_to_block(0), EOT);
}

// ---- the failure table -----------------------------------------------------------

TEST_F(receive_test, NoHeaderEndsTheCallWithNothingCreated) {
    struct header_case {
        const char *what;
        fault_kind fault;
        uint32_t error;
    };
    const header_case cases[] = {
        {"station answers the request with EOT", fault_kind::eot, ERR_PEEREOT},
        {"station goes silent", fault_kind::drop_line, ERR_NORESP},
    };
    add_station(station({}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        emu.restore_line(0);
        emu::fault_rule rule;
        rule.kind = c.fault;
        rule.point = fault_point::header;
        rule.each_exchange = true;
        emu.config(0).faults = {rule};
        emu.config(0).files = {file("ABC.TXT", pattern_bytes(10))};
        EXPECT_EQ(receive(dir.string(), 2), -1) << dump_trace();
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), c.error);
        EXPECT_TRUE(dir_entries(dir).empty());
        EXPECT_EQ(lk().link_state, ST_IDLE);
        char shown[256] = "x";
        tvk_getcomfname(shown);
        EXPECT_STREQ(shown, "");  // no header, no name
    }
}

TEST_F(receive_test, RequestThatCannotBeSentFailsAtOnce) {
    add_station(station({file("ABC.TXT", pattern_bytes(10))}));
    ASSERT_EQ(tvk_close(), 0);
    EXPECT_EQ(receive(dir.string(), 1), -1);
    EXPECT_EQ(tvk_geterrinf(), 0);
    EXPECT_TRUE(line.sent().empty());
    EXPECT_TRUE(dir_entries(dir).empty());
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

// An answer left over from an earlier call (a station's late EOT, half a
// frame) is discarded before the request goes out, not taken for this
// call's answer; the bytes on the line are the same as without it.
TEST_F(receive_test, AnswerLeftOverFromAnEarlierCallIsDiscarded) {
    add_station(station({file("ABC.TXT", pattern_bytes(100))}));
    line.arrive(line.now(), {DLE, EOT, DLE, STX, 0x21, 0x25});
    EXPECT_EQ(receive(dir.string(), 1), 0) << dump_trace();
    EXPECT_EQ(tvk_geterrinf(), 0);
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), pattern_bytes(100));
    EXPECT_EQ(host_controls(), (std::vector<uint8_t>{ACK, ACK}));
}

// Every pause of a receive is followed by a request (the answer's write, or
// the look at what came during the tail), and says so.
TEST_F(receive_test, EveryPauseSaysARequestFollows) {
    add_station(station({file("ONE.BIN", pattern_bytes(5000)), file("TWO.BIN", pattern_bytes(1000))}));
    ASSERT_EQ(receive(dir.string(), 2), 0) << dump_trace();
    EXPECT_EQ(check_pause_successors(line), 0u);
    EXPECT_GT(line.host_steps().size(), 20u);
}

TEST_F(receive_test, SecondOfThreeAbortedKeepsTheOthers) {
    emu::station_config cfg = station({file("ONE.BIN", pattern_bytes(3000, 1)), file("TWO.BIN", pattern_bytes(3000, 2)),
                                       file("THREE.BIN", pattern_bytes(100, 3))});
    cfg.faults = {abort_at(1, 1)};
    add_station(cfg);
    EXPECT_EQ(receive(dir.string(), 3), -1) << dump_trace();
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_PEERABORT);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"ONE.BIN", "THREE.BIN"}));
    EXPECT_EQ(file_bytes(dir / "ONE.BIN"), pattern_bytes(3000, 1));
    EXPECT_EQ(file_bytes(dir / "THREE.BIN"), pattern_bytes(100, 3));
    EXPECT_EQ(emu.store(0).receives_served, 1);  // run to the station's closing EOT
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

TEST_F(receive_test, StationWithFewerFilesEndsWithItsEot) {
    add_station(station({file("ONE.BIN", pattern_bytes(50, 1)), file("TWO.BIN", pattern_bytes(60, 2))}));
    EXPECT_EQ(receive(dir.string(), 3), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_PEEREOT);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"ONE.BIN", "TWO.BIN"}));
    EXPECT_EQ(file_bytes(dir / "TWO.BIN"), pattern_bytes(60, 2));
}

TEST_F(receive_test, FileThatCannotBeCreatedIsAnsweredWithEot) {
    struct create_case {
        const char *what;
        std::vector<emu::served_file> files;
    };
    const create_case cases[] = {
        // a middle block: the handler refuses it
        {"first of two files", {file("ABC.TXT", pattern_bytes(5000)), file("NEXT.TXT", pattern_bytes(10))}},
        // the last block of the transfer: EOT instead of the final ACK
        {"the only file", {file("ABC.TXT", pattern_bytes(100))}},
    };
    fsys::create_directory(dir / "ABC.TXT");  // the name is taken by a directory
    add_station(station({}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        trace.clear();
        emu.config(0).files = c.files;
        EXPECT_EQ(receive(dir.string(), static_cast<int32_t>(c.files.size())), -1);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
        EXPECT_EQ(station_blocks().size(), 1u);
        EXPECT_EQ(host_controls(), (std::vector<uint8_t>{ACK, EOT})) << dump_trace();  // header ACKed, block refused
        EXPECT_TRUE(fsys::is_directory(dir / "ABC.TXT"));
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"});
        EXPECT_EQ(lk().link_state, ST_IDLE);
    }
}

// The file size limit of the process makes writes fail once a file would
// grow past it. SIGXFSZ keeps its default disposition, which ends the
// process: the receive checks the limit before it writes, so the signal is
// never raised (were it raised, this test program would end).
class file_size_limit {
public:
    explicit file_size_limit(rlim_t bytes) {
        old_handler_ = ::signal(SIGXFSZ, SIG_DFL);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit r = old_;
        r.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &r);
    }
    ~file_size_limit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

struct write_failure_case {
    const char *what;
    size_t first_size;   // file 1 (blocks of 2048)
    size_t second_size;  // file 2, 0: a one-file transfer
    rlim_t limit;
    size_t refused_block;  // the station block the host answers with EOT
    std::vector<std::string> left;
};

TEST_F(receive_test, WriteFailureDeletesTheFileAndEndsTheTransfer) {
    const write_failure_case cases[] = {
        // middle block: already ACKed, the next block is refused
        {"middle block", 6000, 0, 3000, 2, {}},
        // last block of the last file: EOT instead of the final ACK
        {"last block of the last file", 5000, 0, 4500, 2, {}},
        // last block of a file that is not the last: refused with EOT, as
        // every file's last block is answered only once the file is stored;
        // the next file never comes
        {"last block of a first file", 3000, 100, 2500, 1, {}},
    };
    add_station(station({}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        trace.clear();
        std::vector<emu::served_file> files{file("BIG.BIN", pattern_bytes(c.first_size))};
        if (c.second_size) files.push_back(file("SMALL.BIN", pattern_bytes(c.second_size)));
        emu.config(0).files = files;
        int32_t r;
        {
            file_size_limit limit(c.limit);
            r = receive(dir.string(), static_cast<int32_t>(files.size()));
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN | ERR_FREAD);
        EXPECT_EQ(dir_entries(dir), c.left);
        EXPECT_EQ(station_blocks().size(), c.refused_block + 1) << dump_trace();
        EXPECT_EQ(host_answer_to_block(c.refused_block), EOT) << dump_trace();
        EXPECT_EQ(lk().link_state, ST_IDLE);
    }
}

// ---- received files appear whole or not at all -------------------------------

// The names in the target directory while the host acknowledges the n-th
// data block (0-based), as the emulator's trace sees the ACK go out.
class receive_in_place : public receive_test {
protected:
    void at_block_ack(size_t n, std::function<void()> act) {
        emu.set_trace([this, n, act](const emu::trace_event &e) {
            trace.push_back(e);
            if (!done_ && e.dir == emu::direction::host_to_station && e.u.kind == emu::unit_kind::control &&
                e.u.control == ACK && station_blocks().size() == n + 1) {
                done_ = true;
                act();
            }
        });
    }
    bool done_ = false;
};

TEST_F(receive_in_place, NoPartialFileUnderItsNameWhileItIsReceived) {
    write_file(dir / "ABC.TXT", std::string("older"));
    add_station(station({file("ABC.TXT", pattern_bytes(5000))}));
    std::vector<std::string> seen;
    emu::bytes old_content;
    at_block_ack(0, [&] {
        seen = dir_entries(dir);
        old_content = file_bytes(dir / "ABC.TXT");
    });
    EXPECT_EQ(receive(dir.string(), 1), 0) << dump_trace();
    ASSERT_EQ(seen.size(), 2u) << "the old file and one temporary file";
    EXPECT_EQ(seen[1], "ABC.TXT");
    EXPECT_EQ(old_content, (emu::bytes{'o', 'l', 'd', 'e', 'r'})) << "untouched while the new one arrives";
    EXPECT_GT(seen[0].size(), 12u) << "longer than any name a header can carry: " << seen[0];
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"});
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), pattern_bytes(5000));
}

TEST_F(receive_in_place, FailedFileLeavesTheOldFileAsItWas) {
    emu::fault_rule drop;
    drop.kind = fault_kind::drop_line;
    drop.point = fault_point::block;
    drop.block = 1;
    emu::station_config cfg = station({file("ABC.TXT", pattern_bytes(5000))});
    cfg.faults = {drop};
    write_file(dir / "ABC.TXT", std::string("older"));
    add_station(cfg);
    EXPECT_EQ(receive(dir.string(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_NORESP);
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"}) << "no temporary file left";
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), (emu::bytes{'o', 'l', 'd', 'e', 'r'}));
}

TEST_F(receive_in_place, HardLinkIsReplacedNotWrittenThrough) {
    const fsys::path outside = root / "outside";
    write_file(outside, std::string("outside"));
    fsys::create_hard_link(outside, dir / "ABC.TXT");
    add_station(station({file("ABC.TXT", pattern_bytes(300))}));
    EXPECT_EQ(receive(dir.string(), 1), 0);
    EXPECT_EQ(file_bytes(outside), (emu::bytes{'o', 'u', 't', 's', 'i', 'd', 'e'}));
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), pattern_bytes(300));
    EXPECT_EQ(fsys::hard_link_count(outside), 1u);
}

// A file of that name that this process could not write is not replaced
// either: the received file is refused as one that cannot be created.
TEST_F(receive_in_place, ReadOnlyFileOfThatNameIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file (run unprivileged to see it)";
    write_file(dir / "ABC.TXT", std::string("older"));
    fsys::permissions(dir / "ABC.TXT", fsys::perms::owner_read);
    add_station(station({file("ABC.TXT", pattern_bytes(100))}));
    EXPECT_EQ(receive(dir.string(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), (emu::bytes{'o', 'l', 'd', 'e', 'r'}));
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"});
}

// A FIFO of that name is refused at once: it is never opened (an open for
// writing would wait for a reader for ever) and nothing is written into it.
TEST_F(receive_in_place, FifoOfThatNameIsRefusedWithoutBlocking) {
    const fsys::path fifo = dir / "ABC.TXT";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader, so that a faulty open for writing would not block but pass
    // its bytes on, where the check below finds them.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    add_station(station({file("ABC.TXT", pattern_bytes(100))}));
    EXPECT_EQ(receive(dir.string(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
    char buffer[256];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "nothing went into the FIFO";
    ::close(reader);
    EXPECT_TRUE(fsys::is_fifo(fifo));
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"});
    EXPECT_EQ(host_answer_to_block(0), EOT);
}

// A line that hangs up in the middle of a file ends the receive at once; the
// file is not kept and an older file of that name stays as it was.
TEST_F(receive_in_place, LineThatHangsUpMidFileLeavesTheOldFile) {
    write_file(dir / "ABC.TXT", std::string("older"));
    add_station(station({file("ABC.TXT", pattern_bytes(5000))}));
    uint32_t gone_at = 0;
    at_block_ack(0, [&] {
        line.hang_up();
        gone_at = line.now();
    });
    EXPECT_EQ(receive(dir.string(), 1), -1) << dump_trace();
    expect_ended_by_hang_up(gone_at);
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"}) << "no temporary file left";
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), (emu::bytes{'o', 'l', 'd', 'e', 'r'}));
}

// The rename that puts the last file in place is part of writing its last
// block: when it fails, that block is answered with EOT, not the final ACK.
TEST_F(receive_in_place, RenameFailureIsAWriteFailureOfTheLastBlock) {
    add_station(station({file("ABC.TXT", pattern_bytes(5000))}));
    // After the header was taken, something else takes the name.
    at_block_ack(0, [&] { fsys::create_directory(dir / "ABC.TXT"); });
    EXPECT_EQ(receive(dir.string(), 1), -1) << dump_trace();
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN | ERR_FREAD);
    EXPECT_EQ(host_answer_to_block(2), EOT) << dump_trace();
    EXPECT_TRUE(fsys::is_directory(dir / "ABC.TXT"));
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"}) << "no temporary file left";
}

// The directory renamed, and a link to another directory put where it was,
// while a file arrives: the receive goes on in the directory it opened, and
// nothing is done through the old path (another program's doing, or a user
// tidying up): the files arrive whole in the moved directory, nothing
// appears where the link points, no temporary file is left anywhere.
TEST_F(receive_in_place, DirectoryMovedAndReplacedByALinkDuringTheReceive) {
    add_station(station({file("ONE.BIN", pattern_bytes(5000, 1)), file("TWO.BIN", pattern_bytes(3000, 2))}));
    const fsys::path moved = root / "moved", elsewhere = root / "elsewhere";
    fsys::create_directory(elsewhere);
    at_block_ack(0, [&] {
        fsys::rename(dir, moved);
        fsys::create_directory_symlink(elsewhere, dir);
    });
    EXPECT_EQ(receive(dir.string(), 2), 0) << dump_trace();
    EXPECT_EQ(dir_entries(moved), (std::vector<std::string>{"ONE.BIN", "TWO.BIN"}));
    EXPECT_EQ(file_bytes(moved / "ONE.BIN"), pattern_bytes(5000, 1));
    EXPECT_EQ(file_bytes(moved / "TWO.BIN"), pattern_bytes(3000, 2));
    EXPECT_TRUE(dir_entries(elsewhere).empty());
}

// ---- temporary files left by a receive that was killed ------------------------

// A receive clears its directory of the temporary files no live receive
// holds, before it asks for a file. One that a receive still writes (held:
// here by an open of this process, as another process's receive holds its
// own) stays, as does everything that is not such a file.
TEST_F(receive_test, StaleTemporaryFilesGoThoseOfALiveReceiveStay) {
    add_station(station({file("ONE.BIN", pattern_bytes(300))}));
    const char *stale[] = {".tvk00000000.tmp", ".tvk1234ABCD.tmp", ".tvkFFFFFFFF.tmp"};
    for (const char *name : stale) write_file(dir / name, std::string("left by a killed receive"));
    const char *others[] = {".tvk1234abcd.tmp", ".tvk123.tmp", ".tvk1234ABCD.tmp.x", "x.tvk00000000.tmp",
                            "KEEP.TMP"};
    for (const char *name : others) write_file(dir / name, std::string("not ours"));
    fsys::create_directory(dir / ".tvk00000001.tmp");
    write_file(dir / ".tvk0000BEEF.tmp", std::string("live"));
    const int live = ::open((dir / ".tvk0000BEEF.tmp").c_str(), O_RDWR);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);

    EXPECT_EQ(receive(dir.string(), 1), 0) << dump_trace();
    std::vector<std::string> expected(std::begin(others), std::end(others));
    expected.insert(expected.end(), {".tvk00000001.tmp", ".tvk0000BEEF.tmp", "ONE.BIN"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir_entries(dir), expected);
    EXPECT_EQ(file_bytes(dir / ".tvk0000BEEF.tmp"), (emu::bytes{'l', 'i', 'v', 'e'}));

    // Let go, it is stale: the next receive into the directory removes it.
    ::close(live);
    EXPECT_EQ(receive(dir.string(), 1), 0);
    EXPECT_FALSE(fsys::exists(dir / ".tvk0000BEEF.tmp"));
}

// A call that receives nothing touches nothing.
TEST_F(receive_test, NothingRequestedLeavesTheDirectoryAlone) {
    add_station(station({file("ONE.BIN", pattern_bytes(10))}));
    write_file(dir / ".tvk00000000.tmp", std::string("stale"));
    EXPECT_EQ(receive(dir.string(), 0), 0);
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{".tvk00000000.tmp"});
}

// ---- the end of the transfer --------------------------------------------------

TEST_F(receive_test, LastBlockIsAcknowledgedOnlyAfterItIsWritten) {
    add_station(station({file("ABC.TXT", pattern_bytes(5000))}));
    size_t size_at_final_ack = 0;
    bool seen_final_ack = false;
    emu.set_trace([&](const emu::trace_event &e) {
        trace.push_back(e);
        if (e.dir == emu::direction::host_to_station && e.u.kind == emu::unit_kind::control && e.u.control == ACK &&
            station_blocks().size() == 3 && !seen_final_ack) {
            seen_final_ack = true;
            size_at_final_ack = fsys::file_size(dir / "ABC.TXT");
        }
    });
    EXPECT_EQ(receive(dir.string(), 1), 0);
    ASSERT_TRUE(seen_final_ack);
    EXPECT_EQ(size_at_final_ack, 5000u);
    EXPECT_EQ(emu.store(0).receives_served, 1);
}

// A file whose every block was received, written and acknowledged stays,
// whatever happens after: the station has been told that it arrived. The
// call still fails with its error bits.
TEST_F(receive_test, LostClosingEotKeepsTheAcknowledgedFile) {
    emu::station_config cfg = station({file("ABC.TXT", pattern_bytes(100))});
    emu::fault_rule lose_eot;
    lose_eot.kind = fault_kind::silent;
    lose_eot.point = fault_point::end_eot;
    cfg.faults = {lose_eot};
    add_station(cfg);
    EXPECT_EQ(receive(dir.string(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_NORESP);
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"});
    EXPECT_EQ(file_bytes(dir / "ABC.TXT"), pattern_bytes(100));
    char shown[256];
    ASSERT_EQ(tvk_getcomfname(shown), 0);
    EXPECT_STREQ(shown, "ABC.TXT") << "the name of the file that was kept";
    EXPECT_EQ(host_controls().back(), EOT);
}

// The port goes away once the host has taken the whole last block, before it
// answers (the turnaround after the receive lets the clock move). A block
// marked last leaves a whole file, which stays; an abandoned one does not.
TEST_F(receive_test, FinalAckThatCannotBeSentKeepsOnlyAWholeFile) {
    struct final_ack_case {
        const char *what;
        uint8_t marker;
        int32_t result;
        uint32_t error;
        bool kept;
    };
    const final_ack_case cases[] = {
        {"last block", MARK_LAST, 0, 0, true},
        {"abandoned last block", MARK_ABORT, -1, ERR_PEERABORT, false},
    };
    add_station(station({}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!dl().port.record.is_open) {
            ASSERT_EQ(open_port(), 0);
        }
        trace.clear();
        emu.config(0).files = {file("ABC.TXT", pattern_bytes(3000))};
        emu.config(0).faults.clear();
        if (c.marker == MARK_ABORT) {
            emu.config(0).faults = {abort_at(0, 1)};
        }
        uint32_t last_block_at = 0;
        on_station_chunk = [&](const emu::out_chunk &ch) {
            if (ch.data.size() > 4 && ch.data[1] == STX && ch.data[3] == 0x25 && ch.data[4] == c.marker)
                last_block_at = ch.at_ms;
        };
        after_peer = [&](vline::line &l) {
            // The port closed under the running call (tvk_close itself is
            // refused while a call runs on the line).
            if (last_block_at != 0 && l.now() > last_block_at && l.input_waiting() == 0 && dl().port.record.is_open)
                port_close(dl());
        };
        // What an earlier call left under that name.
        write_file(dir / "ABC.TXT", std::string("older"));
        EXPECT_EQ(receive(dir.string(), 1), c.result) << dump_trace();
        EXPECT_FALSE(dl().port.record.is_open);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), c.error);
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ABC.TXT"}) << "no temporary file left";
        if (c.kept) {
            EXPECT_EQ(file_bytes(dir / "ABC.TXT"), pattern_bytes(3000));
        } else {
            EXPECT_EQ(file_bytes(dir / "ABC.TXT"), (emu::bytes{'o', 'l', 'd', 'e', 'r'})) << "left as it was";
        }
        EXPECT_EQ(lk().link_state, ST_IDLE);
        EXPECT_EQ(host_controls(), (std::vector<uint8_t>{ACK, ACK}));  // header and first block; the last got none
    }
}

TEST_F(receive_test, AbortOnTheLastBlockOfTheLastFileIsAcknowledgedAndTheFileDeleted) {
    emu::station_config cfg = station({file("ONE.BIN", pattern_bytes(100, 1)), file("TWO.BIN", pattern_bytes(3000, 2))});
    cfg.faults = {abort_at(1, 1)};
    add_station(cfg);
    EXPECT_EQ(receive(dir.string(), 2), -1) << dump_trace();
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_PEERABORT);
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"ONE.BIN"});
    EXPECT_EQ(host_answer_to_block(2), ACK);
    EXPECT_EQ(emu.store(0).receives_served, 1);  // the station closed with its EOT
    EXPECT_EQ(host_controls().back(), ACK);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

// A station that answers the header's ACK with a block of `block` bytes.
class raw_station {
public:
    raw_station(vline::line &l, emu::bytes block) : line_(l), block_(std::move(block)) {
        line_.set_peer([this](vline::line &ln) { on_line(ln); });
    }
    ~raw_station() { line_.set_peer(nullptr); }
    std::vector<emu::unit> host;

private:
    void on_line(vline::line &l) {
        const emu::bytes out = l.take_host_output();
        if (out.empty()) return;
        std::vector<emu::unit> got;
        decoder_.feed(l.now(), out, got);
        for (const auto &u : got) {
            host.push_back(u);
            if (u.kind == emu::unit_kind::frame && u.type() == 0x23) {
                emu::bytes header{33, 0x24, 'S', 'H', 'O', 'R', 'T', ' ', ' ', ' ', 'B', 'I', 'N', 0, 0, 0, 0};
                l.arrive_after(5, emu::frame_bytes(header));
            } else if (u.kind == emu::unit_kind::control && u.control == ACK && !sent_block_) {
                sent_block_ = true;
                l.arrive_after(5, emu::frame_bytes(block_));
            }
        }
    }
    vline::line &line_;
    emu::bytes block_;
    emu::unit_decoder decoder_;
    bool sent_block_ = false;
};

TEST_F(receive_test, BlockShorterThanThreeBytesIsAProtocolError) {
    raw_station st(line, emu::bytes{34, 0x25});
    EXPECT_EQ(receive(dir.string(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_PROTO);
    EXPECT_TRUE(dir_entries(dir).empty());  // created at the header, deleted again
    ASSERT_FALSE(st.host.empty());
    EXPECT_EQ(st.host.back().kind, emu::unit_kind::control);
    EXPECT_EQ(st.host.back().control, EOT);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

// ---- progress, stop, arguments ---------------------------------------------------

TEST_F(receive_test, ProgressFollowsEveryBlockOverAllFiles) {
    add_station(station({file("ONE.BIN", pattern_bytes(3000)), file("TWO.BIN", pattern_bytes(1000))}));
    ASSERT_EQ(receive(dir.string(), 2, 4000), 0);
    tvk_pumpmsgs();
    const auto got = progress_steps();
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int32_t>>{{0, 0}, {51, 2048}, {75, 3000}, {100, 4000}}));
}

TEST_F(receive_test, NoProgressWithTotalZeroOrMinusOne) {
    add_station(station({file("ONE.BIN", pattern_bytes(3000))}));
    for (int32_t total : {0, -1}) {
        seen_progress().clear();
        ASSERT_EQ(receive(dir.string(), 1, total), 0);
        tvk_pumpmsgs();
        EXPECT_TRUE(seen_progress().empty()) << total;
    }
}

TEST_F(receive_test, MarkerOnlyBlockWritesNothingAndStillPostsProgress) {
    add_station(station({file("EMPTY.DAT", {})}));
    ASSERT_EQ(receive(dir.string(), 1, 10), 0);
    tvk_pumpmsgs();
    ASSERT_EQ(station_blocks().size(), 1u);
    EXPECT_EQ(station_blocks()[0].message.size(), 3u);
    EXPECT_EQ(fsys::file_size(dir / "EMPTY.DAT"), 0u);
    EXPECT_EQ(seen_progress().size(), 2u);  // the start and the block
}

TEST_F(receive_test, ProgressCountRunsRoundPast32Bits) {
    add_station(station({file("ONE.BIN", pattern_bytes(100))}));
    dl().control.progress_record.done = INT32_MAX - 5;  // progress off: the count is not started anew
    ASSERT_EQ(receive(dir.string(), 1), 0);
    EXPECT_EQ(dl().control.progress_record.done, INT32_MIN + 94);
}

TEST_F(receive_test, StopFromTheMessageProcedureLeavesNoPartialFile) {
    add_station(station({file("BIG.BIN", pattern_bytes(8000))}));
    on_progress() = [](size_t n) {
        if (n == 2) tvk_stopreq();  // after the first block
    };
    EXPECT_EQ(receive(dir.string(), 1, 8000), -11);
    EXPECT_TRUE(dir_entries(dir).empty());
    EXPECT_EQ(host_controls().back(), EOT);
    EXPECT_LT(station_blocks().size(), 4u);
    EXPECT_EQ(dl().control.stop_flag.load(), 0);
}

TEST_F(receive_test, NothingRequestedSendsNothing) {
    add_station(station({file("ONE.BIN", pattern_bytes(10))}));
    for (int32_t count : {0, -3}) {
        seen_progress().clear();
        EXPECT_EQ(receive(dir.string(), count, 500), 0);
        tvk_pumpmsgs();
        EXPECT_TRUE(line.sent().empty());
        ASSERT_EQ(seen_progress().size(), 1u);
        EXPECT_EQ(seen_progress()[0].percent, 0u);
    }
}

TEST_F(receive_test, NullArgumentsAreRefusedAfterTheReset) {
    const tvk_rcvprm p = params(1);
    dl().control.error_word = ERR_PROTO;
    EXPECT_EQ(tvk_filerecv(nullptr, &p), -15);
    EXPECT_EQ(tvk_geterrinf(), 0);
    dl().control.error_word = ERR_PROTO;
    EXPECT_EQ(tvk_filerecv(dir.string().c_str(), nullptr), -15);
    EXPECT_EQ(tvk_geterrinf(), 0);
    EXPECT_TRUE(line.sent().empty());
}

TEST_F(receive_test, RequestCarriesSequence32AndTheStationId) {
    add_station(station({file("ONE.BIN", pattern_bytes(10))}));
    ASSERT_EQ(receive(dir.string(), 1), 0);
    ASSERT_EQ(receive(dir.string(), 1), 0);  // every call opens its own transfer
    std::vector<emu::bytes> requests;
    for (const auto &u : host_frames())
        if (u.type() == 0x23) requests.push_back(u.message);
    const emu::bytes expected{32, 0x23, 'R', 'C', 'V', '0', '0', '1'};
    EXPECT_EQ(requests, (std::vector<emu::bytes>{expected, expected}));
}

}  // namespace
}  // namespace tvk::test
