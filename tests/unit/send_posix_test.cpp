// File send against the emulated station on the virtual line: the messages
// on the line, the directory search and its skip rules, the transfer that
// stays open between files and calls, refused files, read failures and
// progress.
#include <cstdio>

#include "tests/support/xfer_fixture.h"
#include "transfer/send.h"
#include "tests/support/line_access.h"

namespace tvk::test {
namespace {

using emu::fault_kind;
using emu::fault_point;

// Exactly six characters, the width of the station_id field; params copies them without the
// terminating zero.
constexpr const char *STATION = "SND001";

// An S1 record with `n` data bytes at `address`, CR LF ended.
std::string s1_record(uint16_t address, size_t n, uint8_t fill) {
    // Holds one piece at a time; the longest is the count with the address, six hex digits and the
    // terminating zero.
    char buf[8];
    std::string r = "S1";
    // Two address bytes and the checksum are counted with the data. The whole record takes 12 + 2n
    // characters with its CR LF, so 32 data bytes make 76; the tests on file length build on this.
    const unsigned count = static_cast<unsigned>(n + 3);
    unsigned sum = count + (address >> 8) + (address & 0xFF);
    std::snprintf(buf, sizeof buf, "%02X%04X", count, address);
    r += buf;
    for (size_t i = 0; i < n; ++i) {
        const unsigned b = static_cast<uint8_t>(fill + i);
        sum += b;
        std::snprintf(buf, sizeof buf, "%02X", b);
        r += buf;
    }
    // The inverted low byte of the sum over count, address and data. For count 3, address 0 and no
    // data this gives FC, as in S9_RECORD.
    std::snprintf(buf, sizeof buf, "%02X", (~sum) & 0xFF);
    return r + buf + "\r\n";
}
const std::string S9_RECORD = "S9030000FC\r\n";
// Written as PROG.MAP beside PROG.MOT in the S-record tests, because the send refuses an S-record
// file without its map.
const std::string MAP_TEXT = "Memory map\r\nR  ROM H:00010000\r\n";

// Fixture that sends files from its own directory to one emulated station. Tests judge a send from
// three sides: the frames and controls the host put on the line, the files the station stored, and
// the link state left behind.
class send_test : public transfer_test {
protected:
    void SetUp() override {
        transfer_test::SetUp();
        // A subdirectory of its own, so that the pattern from all() matches just what the test
        // wrote there.
        out = root / "out";
        fsys::create_directory(out);
        emu::station_config cfg;
        cfg.id = STATION;
        add_station(cfg);
    }
    tvk_sndprm params(int32_t count, int32_t total = 0, int32_t kind = 0) const {
        tvk_sndprm p{};
        std::memcpy(p.station_id, STATION, 6);
        p.file_count = count;
        p.total_bytes = total;
        p.kind = kind;
        return p;
    }
    int32_t send(const std::string &pattern, int32_t count, int32_t total = 0, int32_t kind = 0) {
        const tvk_sndprm p = params(count, total, kind);
        return tvk_filesend(pattern.c_str(), &p);
    }
    std::string all() const { return (out / "*").string(); }
    // Picks the host's messages by type, in the order they were sent: 0x21 is the send request,
    // 0x24 a file header, 0x25 a data block. In each of them byte 0 is the sequence number and
    // byte 1 the type; in a block byte 2 is the marker and the data starts at byte 3.
    std::vector<emu::unit> frames_of_type(uint8_t type) const {
        std::vector<emu::unit> f;
        for (const auto &u : host_frames())
            if (u.type() == type) f.push_back(u);
        return f;
    }
    // Sorted, so that comparisons do not depend on the order of arrival. FilesGoInNameOrder reads
    // the headers instead, because there the order is the point.
    std::vector<std::string> stored_names() const {
        std::vector<std::string> names;
        for (const auto &f : emu.store(0).files) names.push_back(f.name);
        std::sort(names.begin(), names.end());
        return names;
    }
    // Gives the first file of that name, or null. The pointer leads into the station's own list,
    // so do not keep it across another send.
    const emu::stored_file *stored(const std::string &name) const {
        for (const auto &f : emu.store(0).files)
            if (f.name == name) return &f;
        return nullptr;
    }

    fsys::path out;
};

// ---- the messages -------------------------------------------------------------

TEST_F(send_test, BinaryFileGoesInBlocksOf2048) {
    // 5000 bytes split into 2048 + 2048 + 904. With the three leading bytes the messages are 2051,
    // 2051 and 907 long, and the header announces 5000 as 0x1388.
    write_file(out / "DATA.BIN", pattern_bytes(5000));
    ASSERT_EQ(send(all(), 1), 0) << dump_trace();

    const auto request = frames_of_type(0x21);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].message,
              (emu::bytes{32, 0x21, 'S', 'N', 'D', '0', '0', '1', 0, 0, 0x00, 0x01, 0, 0, 0, 0}));
    const auto headers = frames_of_type(0x24);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].message, (emu::bytes{33, 0x24, 'D', 'A', 'T', 'A', ' ', ' ', ' ', ' ', 'B', 'I', 'N', 0x00,
                                              0x00, 0x13, 0x88}));
    const auto blocks = frames_of_type(0x25);
    ASSERT_EQ(blocks.size(), 3u);
    const size_t sizes[] = {2051, 2051, 907};
    const uint8_t markers[] = {MARK_NEXT, MARK_NEXT, MARK_LAST};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i].message.size(), sizes[i]);
        EXPECT_EQ(blocks[i].message[2], markers[i]);
        // The request took 32 and the header 33, so the blocks carry 34, 35 and 36.
        EXPECT_EQ(blocks[i].seq(), 34 + i);
    }
    // The host's one control is the EOT that closes the transfer after the announced number of
    // files.
    EXPECT_EQ(host_controls(), std::vector<uint8_t>{EOT});
    const auto *f = stored("DATA.BIN");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->whole());
    EXPECT_EQ(f->data, pattern_bytes(5000));
    EXPECT_EQ(emu.store(0).sends_taken, 1);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

// The lead after the station's ACK runs straight into the pause before the
// next block, and says so: under Wine a pause followed by a request wakes
// the server before it ends, one followed by another pause need not. The
// other pauses (the lead before a header, the EOT or a control, every tail)
// are followed by a request.
TEST_F(send_test, TheLeadBeforeEachBlockPauseSaysAnotherPauseFollows) {
    write_file(out / "A.BIN", pattern_bytes(5000));
    // A file that fills its block exactly is not followed by an empty one: three blocks for A.BIN
    // and one for B.BIN make the four expected below.
    write_file(out / "B.BIN", pattern_bytes(2048, 7));  // one block, exactly full
    ASSERT_EQ(send(all(), 2), 0) << dump_trace();
    ASSERT_EQ(frames_of_type(0x25).size(), 4u);
    EXPECT_EQ(check_pause_successors(line), 4u);
}

TEST_F(send_test, TwoFilesInOneTransferSkippingDirectoriesAndDots) {
    write_file(out / "A.BIN", pattern_bytes(3000, 1));
    write_file(out / "B.BIN", pattern_bytes(10, 2));
    // The directory matches the pattern too, but must be neither sent nor counted against the two
    // files asked for.
    fsys::create_directory(out / "SUB");
    ASSERT_EQ(send(all(), 2), 0) << dump_trace();
    EXPECT_EQ(frames_of_type(0x21).size(), 1u);
    EXPECT_EQ(frames_of_type(0x24).size(), 2u);
    EXPECT_EQ(host_controls(), std::vector<uint8_t>{EOT});
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"A.BIN", "B.BIN"}));
    EXPECT_EQ(stored("A.BIN")->data, pattern_bytes(3000, 1));
    EXPECT_EQ(stored("B.BIN")->data, pattern_bytes(10, 2));
    // Sequence numbers run on from 32 through the whole transfer.
    uint8_t expected = 32;
    for (const auto &f : host_frames()) EXPECT_EQ(f.seq(), expected++);
    EXPECT_EQ(expected, 32 + 1 + 2 + 3);  // request, two headers, 2 + 1 blocks
    // Six zero bytes in station_id mark that no transfer is open. Several tests below check this
    // along with ST_IDLE.
    EXPECT_TRUE(std::all_of(dl().transfer.snd_desc.station_id, dl().transfer.snd_desc.station_id + 6, [](uint8_t b) { return b == 0; }));
}

// Files go in ascending order of their names, whatever order the directory
// keeps them in; a file count that stops early takes the first names.
TEST_F(send_test, FilesGoInNameOrder) {
    // Created out of order on purpose. With a count of 3 out of four files, D.BIN must be the one
    // left behind.
    for (const char *name : {"C.BIN", "A.BIN", "D.BIN", "B.BIN"}) write_file(out / name, pattern_bytes(10));
    ASSERT_EQ(send(all(), 3), 0) << dump_trace();
    std::vector<std::string> sent;
    // The name field starts at byte 2; its first eight characters are the stem, padded with
    // blanks.
    for (const auto &h : frames_of_type(0x24)) sent.emplace_back(h.message.begin() + 2, h.message.begin() + 10);
    EXPECT_EQ(sent, (std::vector<std::string>{"A       ", "B       ", "C       "}));
}

TEST_F(send_test, KindFifteenSkipsOnlyUpperCaseMapFiles) {
    struct kind_case {
        int32_t kind;
        int32_t count;
        std::vector<std::string> sent;
    };
    // Three files are present. With kind 15 a count of 2 still reaches prog.map, which it could
    // not if the skipped PROG.MAP used up a place.
    const kind_case cases[] = {
        {15, 2, {"A.BIN", "prog.map"}},             // PROG.MAP skipped, and not counted
        {0, 3, {"A.BIN", "PROG.MAP", "prog.map"}},  // sent unchanged, in binary
    };
    write_file(out / "PROG.MAP", std::string("upper\r\n"));
    // Needs a file system that tells upper from lower case; on one that does not, this write would
    // replace PROG.MAP.
    write_file(out / "prog.map", std::string("lower"));
    write_file(out / "A.BIN", std::string("abc"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        trace.clear();
        // The station keeps the files of the case before, so the names are taken from this
        // position on. Clearing the trace does the same for the controls.
        const size_t stored_before = emu.store(0).files.size();
        ASSERT_EQ(send(all(), c.count, 0, c.kind), 0) << dump_trace();
        std::vector<std::string> names;
        for (size_t i = stored_before; i < emu.store(0).files.size(); ++i) {
            const emu::stored_file &f = emu.store(0).files[i];
            names.push_back(f.name);
            if (f.name == "PROG.MAP") {
                EXPECT_EQ(f.data, (emu::bytes{'u', 'p', 'p', 'e', 'r', '\r', '\n'}));
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.sent);
        EXPECT_EQ(host_controls(), std::vector<uint8_t>{EOT});
    }
}

TEST_F(send_test, RequestAnnouncesLow16BitsOfTheCountAndTheTotal) {
    write_file(out / "A.BIN", pattern_bytes(100));
    // 70000 is 0x11170, so the request carries 0x1170; a total of -1 goes out as four bytes of
    // 0xFF. With one file found out of so many, no end of transfer is expected here.
    ASSERT_EQ(send(all(), 70000, -1), 0) << dump_trace();
    const auto request = frames_of_type(0x21);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(emu::bytes(request[0].message.begin() + 10, request[0].message.end()),
              (emu::bytes{0x11, 0x70, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Delivers whatever messages are still queued, so that an empty list means that none were
    // posted.
    tvk_pumpmsgs();
    EXPECT_TRUE(seen_progress().empty());
    // Starts with a text in it, so the empty string below shows that the call wrote to the buffer.
    char shown[256] = "x";
    tvk_getcomfname(shown);
    EXPECT_STREQ(shown, "");  // no progress: no current file name
}

TEST_F(send_test, SrecordFileHeaderCarriesItsNameAndFileLength) {
    std::string text;
    // Fifteen records of 76 characters make 1140, the one with 35 data bytes adds 82 and the end
    // record 12: 1234, or 0x4D2. The header thus announces the length of the text file and not
    // that of the converted data.
    for (int i = 0; i < 15; ++i) text += s1_record(static_cast<uint16_t>(0x1000 + 32 * i), 32, static_cast<uint8_t>(i));
    text += s1_record(0x2000, 35, 0x80) + S9_RECORD;
    ASSERT_EQ(text.size(), 1234u);
    write_file(out / "PROG.MOT", text);
    write_file(out / "PROG.MAP", MAP_TEXT);
    // The pattern keeps PROG.MAP, which has to lie in the same directory, from being sent as a
    // file of its own.
    ASSERT_EQ(send((out / "*.MOT").string(), 1), 0) << dump_trace();
    const auto headers = frames_of_type(0x24);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].message,
              (emu::bytes{33, 0x24, 'P', 'R', 'O', 'G', ' ', ' ', ' ', ' ', 'M', 'O', 'T', 0x00, 0x00, 0x04, 0xD2}));
    EXPECT_EQ(stored_names(), std::vector<std::string>{"PROG.MOT"});
}

TEST_F(send_test, ConfigurationFileGoesUpperCasedLineByLine) {
    write_file(out / "CONFIG.VQX", std::string("CONFIG.VQX v1\r\nset a=1\r\nname=x\n"));
    ASSERT_EQ(send(all(), 1), 0) << dump_trace();
    std::vector<std::string> lines;
    for (const auto &b : frames_of_type(0x25)) lines.emplace_back(b.message.begin() + 3, b.message.end());
    // One block per line. A line ending in CR LF goes out ending in LF and a zero byte, so its
    // length stays the same: 15 and 9 bytes here. The lengths are given because a plain literal
    // would end at the zero.
    EXPECT_EQ(lines, (std::vector<std::string>{std::string("CONFIG.VQX V1\n\0", 15), std::string("SET A=1\n\0", 9),
                                               "NAME=X\n"}));
    EXPECT_EQ(frames_of_type(0x25).back().message[2], MARK_LAST);
    EXPECT_TRUE(stored("CONFIG.VQX")->complete);
}

// ---- refused files ------------------------------------------------------------

TEST_F(send_test, RefusedFilesPutNothingOnTheLine) {
    // Each file here is turned down while it is being opened, before the request is built, so the
    // station learns nothing of the call.
    struct refused_case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        std::string pattern;
    };
    const refused_case cases[] = {
        {"configuration file in lower case", {{"CONFIG.VQX", "config.vqx\r\nset a=1\r\n"}}, "CONFIG.VQX"},
        {"S-record file without its map", {{"PROG.MOT", S9_RECORD}}, "PROG.MOT"},
        {"name that is not 8.3", {{"LONGNAME9.BIN", "x"}}, "LONGNAME9.BIN"},
        {"name with a space", {{"my file.bin", "x"}}, "my file.bin"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case with an empty directory; a map or another file left from the case
        // before could change the outcome.
        fsys::remove_all(out);
        fsys::create_directory(out);
        for (const auto &[name, content] : c.files) write_file(out / name, content);
        line.clear_sent();
        EXPECT_EQ(send((out / c.pattern).string(), 1), -1);
        EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
        EXPECT_TRUE(line.sent().empty());
    }
}

TEST_F(send_test, StationEotToTheRequestEndsTheCall) {
    emu::fault_rule eot;
    // The station answers the request with EOT where an ACK is due. The host then neither repeats
    // the request nor sends an EOT of its own: one frame, no controls.
    eot.kind = fault_kind::eot;
    eot.point = fault_point::request_ack;
    emu.config(0).faults = {eot};
    write_file(out / "A.BIN", pattern_bytes(10));
    EXPECT_EQ(send(all(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_PEEREOT);
    EXPECT_EQ(host_frames().size(), 1u);
    EXPECT_TRUE(host_controls().empty());
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

// ---- the search ---------------------------------------------------------------

TEST_F(send_test, PatternWithoutDirectoryIsRelativeToTheCurrentDirectory) {
    write_file(out / "A.BIN", pattern_bytes(10));
    write_file(out / "B.TXT", pattern_bytes(10));
    const fsys::path was = fsys::current_path();
    fsys::current_path(out);
    const int32_t r = send("*.BIN", 1);
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked and before the temporary directory goes away.
    fsys::current_path(was);
    EXPECT_EQ(r, 0) << dump_trace();
    EXPECT_EQ(stored_names(), std::vector<std::string>{"A.BIN"});
}

TEST_F(send_test, PatternMatchingNothingIsRefused) {
    write_file(out / "A.BIN", pattern_bytes(10));
    // No match gives -15, and so does a directory that does not exist or a match that is itself a
    // directory. None of these gets as far as the line.
    EXPECT_EQ(send((out / "*.XYZ").string(), 1), -15);
    EXPECT_EQ(send((root / "nowhere" / "*").string(), 1), -15);
    fsys::create_directory(out / "ONLY.DIR");
    EXPECT_EQ(send((out / "*.DIR").string(), 1), -15);  // a directory is not a file to send
    EXPECT_TRUE(line.sent().empty());
}

TEST_F(send_test, NothingAskedForSendsNothing) {
    write_file(out / "A.BIN", pattern_bytes(10));
    EXPECT_EQ(send(all(), 0), 0);
    EXPECT_EQ(send(all(), -2), 0);
    // The count is looked at before the search: this pattern matches nothing and would give -15 if
    // a file were asked for.
    EXPECT_EQ(send((out / "*.XYZ").string(), 0), 0);
    EXPECT_TRUE(line.sent().empty());
}

TEST_F(send_test, NullArgumentsAreRefusedAfterTheReset) {
    const tvk_sndprm p = params(1);
    // An error left by an earlier call. It must be gone afterwards even though the arguments are
    // refused, so the reset has to come before the checks.
    dl().control.error_word = ERR_PROTO;
    EXPECT_EQ(tvk_filesend(nullptr, &p), -15);
    EXPECT_EQ(tvk_geterrinf(), 0);
    dl().control.error_word = ERR_PROTO;
    EXPECT_EQ(tvk_filesend(all().c_str(), nullptr), -15);
    EXPECT_EQ(tvk_geterrinf(), 0);
}

TEST_F(send_test, TransferStaysOpenBetweenCalls) {
    write_file(out / "A.BIN", pattern_bytes(3000, 1));
    write_file(out / "B.BIN", pattern_bytes(20, 2));
    // Two announced; the first call finds only A.BIN.
    ASSERT_EQ(send((out / "A.BIN").string(), 2), 0) << dump_trace();
    EXPECT_TRUE(host_controls().empty());
    // ST_SND_HEAD without an EOT is how an open transfer rests between two calls: one of the two
    // announced files is still owed.
    EXPECT_EQ(lk().link_state, ST_SND_HEAD);
    const size_t frames_first = host_frames().size();
    // The same station and an open transfer make this call continue it. The numbers run on from
    // the first call, and the EOT follows the second file.
    ASSERT_EQ(send((out / "B.BIN").string(), 2), 0) << dump_trace();
    const auto frames = host_frames();
    ASSERT_EQ(frames.size(), frames_first + 2);  // header and one block, no request
    EXPECT_EQ(frames[frames_first].type(), 0x24);
    EXPECT_EQ(frames_of_type(0x21).size(), 1u);
    uint8_t expected = 32;
    for (const auto &f : frames) EXPECT_EQ(f.seq(), expected++);
    EXPECT_EQ(host_controls(), std::vector<uint8_t>{EOT});
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"A.BIN", "B.BIN"}));
    EXPECT_EQ(emu.store(0).sends_taken, 1);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

// An answer left over from an earlier call is discarded before the first
// message of the next one, also when that call continues a transfer.
TEST_F(send_test, AnswerLeftOverFromAnEarlierCallIsDiscarded) {
    write_file(out / "A.BIN", pattern_bytes(100, 1));
    write_file(out / "B.BIN", pattern_bytes(20, 2));
    for (const char *name : {"A.BIN", "B.BIN"}) {  // a new transfer, then its continuation
        SCOPED_TRACE(name);
        // Taken as answers, the NAK would make the host send its message again and the EOT would
        // end the call with ERR_PEEREOT. The checks below exclude both.
        line.arrive(line.now(), {DLE, NAK, DLE, EOT});
        // The count is 2 in both calls, so the first leaves the transfer open and the second
        // completes it.
        EXPECT_EQ(send((out / name).string(), 2), 0) << dump_trace();
        EXPECT_EQ(tvk_geterrinf(), 0);
    }
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"A.BIN", "B.BIN"}));
    EXPECT_EQ(frames_of_type(0x21).size(), 1u) << "one transfer";
    EXPECT_EQ(frames_of_type(0x25).size(), 2u) << "no block sent again";
}

// Another exchange between two calls of one transfer (here a poll) closes
// the transfer: the next send opens a new one with its own request.
TEST_F(send_test, AnotherExchangeClosesTheOpenTransfer) {
    write_file(out / "A.BIN", pattern_bytes(100, 1));
    write_file(out / "B.BIN", pattern_bytes(20, 2));
    ASSERT_EQ(send((out / "A.BIN").string(), 2), 0) << dump_trace();
    ASSERT_EQ(lk().link_state, ST_SND_HEAD) << "left open for the second file";
    // The station goes into the id table first, so that the poll has an entry to work on.
    ASSERT_EQ(tvk_idtbladd(STATION), 0);
    int32_t position = 1;
    EXPECT_GE(tvk_polling(&position, 1), 0) << dump_trace();
    // The count is 1 this time, as the new transfer holds this file alone and should end idle
    // after it.
    EXPECT_EQ(send((out / "B.BIN").string(), 1), 0) << dump_trace();
    EXPECT_EQ(tvk_geterrinf(), 0);
    const auto requests = frames_of_type(0x21);
    ASSERT_EQ(requests.size(), 2u) << "a send request for each transfer";
    EXPECT_EQ(requests[1].seq(), 32) << "a new transfer";
    // The null test comes first in the expression, so a missing file fails the check and does not
    // crash the test.
    EXPECT_EQ(stored("B.BIN") != nullptr && stored("B.BIN")->whole(), true);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

TEST_F(send_test, RefusedFileClosesTheOpenTransferWithoutALineMessage) {
    write_file(out / "A.BIN", pattern_bytes(100, 1));
    write_file(out / "LONGNAME9.BIN", pattern_bytes(10, 2));
    write_file(out / "B.BIN", pattern_bytes(20, 3));
    ASSERT_EQ(send((out / "A.BIN").string(), 2), 0) << dump_trace();
    ASSERT_EQ(lk().link_state, ST_SND_HEAD);  // open, resting between files

    const size_t sent_before = line.sent().size();
    EXPECT_EQ(send((out / "LONGNAME9.BIN").string(), 2), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
    // Nothing more was sent, not even an EOT: the host closes the transfer on its own side, with
    // the state idle and the station id zeroed.
    EXPECT_EQ(line.sent().size(), sent_before);
    EXPECT_EQ(lk().link_state, ST_IDLE);
    EXPECT_TRUE(std::all_of(dl().transfer.snd_desc.station_id, dl().transfer.snd_desc.station_id + 6, [](uint8_t b) { return b == 0; }));

    // The next file opens a transfer of its own.
    trace.clear();
    EXPECT_EQ(send((out / "B.BIN").string(), 1), 0) << dump_trace();
    const auto frames = host_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].type(), 0x21);
    // The number is back at 32, which a continued transfer would not show.
    EXPECT_EQ(frames[0].seq(), 32);
}

// ---- read failures ---------------------------------------------------------------

TEST_F(send_test, ReadFailureMidFileSendsAnEmptyAbortBlock) {
    std::string text;
    // Enough good records to fill a first block, which goes out with MARK_NEXT before the
    // conversion meets the line that is no record.
    for (int i = 0; i < 60; ++i) text += s1_record(static_cast<uint16_t>(0x1000 + 32 * i), 32, static_cast<uint8_t>(i));
    text += "this is no record\r\n" + S9_RECORD;
    write_file(out / "PROG.MOT", text);
    write_file(out / "PROG.MAP", MAP_TEXT);
    EXPECT_EQ(send((out / "*.MOT").string(), 1), -1) << dump_trace();
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FREAD);
    const auto blocks = frames_of_type(0x25);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].message[2], MARK_NEXT);
    // Three bytes and no data: what was converted before the bad line is not sent. The marker
    // tells the station to drop the file, which it then holds as aborted.
    EXPECT_EQ(blocks[1].message, (emu::bytes{blocks[1].seq(), 0x25, MARK_ABORT}));
    EXPECT_TRUE(stored("PROG.MOT")->aborted);
    // The abandoned block was answered; the transfer is closed with EOT.
    EXPECT_EQ(host_controls(), std::vector<uint8_t>{EOT});
    EXPECT_EQ(lk().link_state, ST_IDLE);
    EXPECT_TRUE(std::all_of(dl().transfer.snd_desc.station_id, dl().transfer.snd_desc.station_id + 6, [](uint8_t b) { return b == 0; }));
}

TEST_F(send_test, ReadFailureOnTheFirstBlockAwaitsItsAnswer) {
    // The bad line is the first, yet the request and the header are already out by the time it is
    // read. The file must therefore be called off with a block, not silently.
    write_file(out / "PROG.MOT", "garbage\r\n" + S9_RECORD);
    write_file(out / "PROG.MAP", MAP_TEXT);
    EXPECT_EQ(send((out / "*.MOT").string(), 1), -1) << dump_trace();
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FREAD);
    const auto blocks = frames_of_type(0x25);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].message, (emu::bytes{blocks[0].seq(), 0x25, MARK_ABORT}));
    EXPECT_EQ(host_controls(), std::vector<uint8_t>{EOT});
    EXPECT_EQ(lk().link_state, ST_IDLE);
    // The answer to the abort block has to be read before the call ends; otherwise it would still
    // be waiting when the next call begins.
    EXPECT_EQ(line.input_waiting(), 0u);  // the station's ACK was taken

    // The next call opens a new transfer cleanly.
    trace.clear();
    write_file(out / "A.BIN", pattern_bytes(10));
    EXPECT_EQ(send((out / "A.BIN").string(), 1), 0) << dump_trace();
    EXPECT_EQ(frames_of_type(0x21).size(), 1u);
}

// What goes out is exactly the length the header announced. A file that
// shrinks after its header went out can no longer deliver it: a read
// failure (abandoned block, ERR_FREAD); bytes a file gains are not sent.
TEST_F(send_test, FileThatShrinksDuringTheSendIsAReadFailure) {
    const emu::bytes content = pattern_bytes(20000);
    write_file(out / "DATA.BIN", content);
    on_progress() = [&](size_t n) {
        // Cuts the file from inside the progress procedure, while the send is running. The total
        // passed to send below is what makes progress messages come.
        if (n == 1) fsys::resize_file(out / "DATA.BIN", 5000);
    };
    EXPECT_EQ(send(all(), 1, 20000), -1) << dump_trace();
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FREAD);
    const auto headers = frames_of_type(0x24);
    ASSERT_EQ(headers.size(), 1u);
    // 20000 is 0x4E20: the header had announced the full length, which a file of 5000 bytes can no
    // longer supply.
    EXPECT_EQ(emu::bytes(headers[0].message.end() - 4, headers[0].message.end()), (emu::bytes{0, 0, 0x4E, 0x20}));
    const auto blocks = frames_of_type(0x25);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks.back().message, (emu::bytes{blocks.back().seq(), 0x25, MARK_ABORT}));
    emu::bytes sent;
    // Leaves out the last block, the abort. The number of blocks before it is not fixed, but
    // together they must be a prefix of the original content and no longer than the 5000 bytes
    // left.
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].message[2], MARK_NEXT);
        sent.insert(sent.end(), blocks[i].message.begin() + 3, blocks[i].message.end());
    }
    ASSERT_LE(sent.size(), 5000u);
    EXPECT_EQ(sent, emu::bytes(content.begin(), content.begin() + static_cast<long>(sent.size())))
        << "no stale or foreign bytes";
    EXPECT_TRUE(stored("DATA.BIN")->aborted);
    EXPECT_EQ(lk().link_state, ST_IDLE);
}

TEST_F(send_test, FileThatGrowsDuringTheSendGoesOutAtItsAnnouncedLength) {
    const emu::bytes content = pattern_bytes(3000);
    write_file(out / "DATA.BIN", content);
    on_progress() = [&](size_t n) {
        if (n == 1) {
            // The stream is closed at the end of this block, so the added bytes are in the file
            // before the send goes on.
            std::ofstream grow(out / "DATA.BIN", std::ios::binary | std::ios::app);
            grow << std::string(5000, 'g');
        }
    };
    EXPECT_EQ(send(all(), 1, 3000), 0) << dump_trace();
    // Shows that the procedure did run; without it the test would also pass with a file that never
    // grew.
    EXPECT_EQ(fsys::file_size(out / "DATA.BIN"), 8000u) << "it grew while it was sent";
    EXPECT_EQ(tvk_geterrinf(), 0);
    const auto *f = stored("DATA.BIN");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->whole());
    EXPECT_EQ(f->data, content);
    const auto blocks = frames_of_type(0x25);
    ASSERT_EQ(blocks.size(), 2u);
    // 3000 bytes are 2048 + 952, so the second block is the last although the file holds more by
    // then.
    EXPECT_EQ(blocks[1].message[2], MARK_LAST);
}

// A line that hangs up in the middle of a file ends the send at once: -1,
// the line gone (not taken for a silent station), the transfer closed, no
// deadline waited out.
TEST_F(send_test, LineThatHangsUpMidFileEndsTheSendAtOnce) {
    write_file(out / "DATA.BIN", pattern_bytes(10000));
    uint32_t gone_at = 0;
    after_peer = [&](vline::line &l) {
        // The first part of the test makes the line hang up once only. Two of the five blocks that
        // 10000 bytes need are out by then, so the send is in the middle of the file.
        if (gone_at == 0 && frames_of_type(0x25).size() >= 2) {
            l.hang_up();
            gone_at = l.now();
        }
    };
    EXPECT_EQ(send(all(), 1), -1) << dump_trace();
    expect_ended_by_hang_up(gone_at);
    EXPECT_TRUE(std::all_of(dl().transfer.snd_desc.station_id, dl().transfer.snd_desc.station_id + 6, [](uint8_t b) { return b == 0; }));
}

// ---- progress and stop ---------------------------------------------------------------

TEST_F(send_test, ProgressAtEveryFileAndBlock) {
    // Two files alike in size, so that the search order does not matter.
    write_file(out / "A.BIN", pattern_bytes(3000, 1));
    write_file(out / "B.BIN", pattern_bytes(3000, 2));
    ASSERT_EQ(send(all(), 2, 6000), 0);
    tvk_pumpmsgs();
    const auto got = progress_steps();
    // Per file: one at its start, one after each block; done runs on.
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int32_t>>{
                       {0, 0}, {34, 2048}, {50, 3000}, {50, 3000}, {84, 5048}, {100, 6000}}));
    // The name shown is that of the file sent last.
    const auto headers = frames_of_type(0x24);
    ASSERT_EQ(headers.size(), 2u);
    char shown[256];
    tvk_getcomfname(shown);
    EXPECT_STREQ(shown, headers[1].message[2] == 'A' ? "A.BIN" : "B.BIN");
}

TEST_F(send_test, RequestThatCannotBeSentClosesTheTransfer) {
    write_file(out / "A.BIN", pattern_bytes(10));
    ASSERT_EQ(tvk_close(), 0);
    EXPECT_EQ(send(all(), 1), -1);
    // The call fails with -1 but sets no error code, in contrast to the refused files above, which
    // leave ERR_FOPEN.
    EXPECT_EQ(tvk_geterrinf(), 0);
    EXPECT_TRUE(line.sent().empty());
    EXPECT_EQ(lk().link_state, ST_IDLE);
    EXPECT_TRUE(std::all_of(dl().transfer.snd_desc.station_id, dl().transfer.snd_desc.station_id + 6, [](uint8_t b) { return b == 0; }));
}

TEST_F(send_test, StationIdOfZerosOpensATransferOfItsOwn) {
    // Six zero bytes also mark "no transfer open": they must not pass for it.
    write_file(out / "A.BIN", pattern_bytes(10));
    tvk_sndprm p = params(1);
    // Compared with the stored id of a closed transfer these zeros are equal, so a comparison
    // alone would take the call for a continuation and send no request.
    std::memset(p.station_id, 0, 6);
    EXPECT_EQ(tvk_filesend(all().c_str(), &p), -1);  // nobody answers it
    const auto frames = host_frames();
    ASSERT_FALSE(frames.empty());
    // The first frame is what counts: a request that carries the zero id. The emulated station has
    // another id and stays silent, hence ERR_NORESP.
    EXPECT_EQ(frames[0].message, (emu::bytes{32, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0}));
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_NORESP);
}

TEST_F(send_test, FileLongerThanTheHeaderCanAnnounceIsRefused) {
    const fsys::path big = out / "HUGE.BIN";
    write_file(big, std::string());
    // The largest value a signed 32-bit length can hold is 0x7FFFFFFF. Resizing sets the length
    // without writing 2 GiB of data.
    fsys::resize_file(big, 0x80000000ull);  // sparse: 2 GiB, one byte past the 32-bit length
    EXPECT_EQ(send(all(), 1), -1);
    EXPECT_EQ(static_cast<uint32_t>(tvk_geterrinf()), ERR_FOPEN);
    EXPECT_TRUE(line.sent().empty());
}

TEST_F(send_test, StopFromTheMessageProcedure) {
    write_file(out / "DATA.BIN", pattern_bytes(9000));
    on_progress() = [](size_t n) {
        // The stop is asked for from inside the call that it is meant to stop, as an application
        // would do from its message procedure.
        if (n == 2) tvk_stopreq();
    };
    EXPECT_EQ(send(all(), 1, 9000), -11);
    EXPECT_EQ(host_controls().back(), EOT);
    // 9000 bytes need five blocks (4 x 2048 + 808), so fewer than five shows that the file was cut
    // short.
    EXPECT_LT(frames_of_type(0x25).size(), 5u);
    EXPECT_EQ(lk().link_state, ST_IDLE);
    // The call takes the flag back before it returns; left set, it would still be pending for the
    // next call.
    EXPECT_EQ(dl().control.stop_flag.load(), 0);
    EXPECT_TRUE(std::all_of(dl().transfer.snd_desc.station_id, dl().transfer.snd_desc.station_id + 6, [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace tvk::test
