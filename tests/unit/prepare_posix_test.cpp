// Send-file preparation: modes, name fields, the map limit, the configuration
// file check, block reading in the three modes and the directory part.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/control.h"
#include "transfer/prepare.h"
#include "transfer/records.h"
#include "transfer/srecord.h"
#include "tests/support/temp_dir.h"
#include "tests/support/line_access.h"

namespace {

// Counts the entries of /proc/self/fd. The iterator holds a descriptor of its own while it runs,
// so the count is higher than what the caller holds; compare two results with each other, never
// with a fixed number.
size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class prepare : public tvk::test::temp_dir_test {
protected:
    // Byte i is i * 7 + i / 251, cut to 8 bits. The first term alone repeats every 256 bytes,
    // which would make all blocks of 2048 alike; the second moves them apart. Byte 0 is 0 and byte
    // 2048 is 8, so a block sent twice or out of order shows up in a comparison.
    static std::string pattern(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
        return s;
    }
    // What dl() hands out is not part of the fixture, so the error word, the progress record and
    // the transfer state are put back here. Tests that compare the error word or the progress
    // count with exact values rely on this.
    void SetUp() override {
        temp_dir_test::SetUp();
        tvk::dl().control.error_word = 0;
        tvk::dl().control.progress_record = {};
        tvk::transfer_reset(tvk::dl());
    }
    // Closes the file of the last prepare_file call while the fixture is still set up. After a
    // refusal file_ is null and there is nothing to close.
    void TearDown() override {
        if (file_) tvk::reader_close(*file_);
        temp_dir_test::TearDown();
    }
    // Holds one reader at a time: the one from the call before is closed first, then file_ takes
    // the new result, null included. That assignment keeps TearDown from closing a reader twice,
    // so a test must not close file_ itself and leave it set.
    tvk::file_reader *prepare_file(const std::string &name) {
        if (file_) tvk::reader_close(*file_);
        // The filler in the name field and the 99 in mode_ make it visible when the call leaves an
        // output unwritten.
        std::memset(field_, 'x', sizeof field_);
        mode_ = 99;
        file_ = tvk::prepare_send_file(tvk::dl(), path(name).c_str(), &mode_, field_);
        return file_;
    }
    // Reads blocks until the last one or a failure; each block's bytes.
    std::vector<std::string> read_all(int mode, tvk::block_status *final_status) {
        std::vector<std::string> blocks;
        tvk::block_status s = tvk::block_status::more;
        // The cap of 100 stops a reader that never reports its end. The status is then still
        // "more", so the callers' check for "last" fails instead of the test hanging.
        while (s == tvk::block_status::more && blocks.size() < 100) {
            s = tvk::read_block(tvk::dl(), mode);
            // A failed block adds nothing to the list, while a last block is added even when it is
            // empty: an empty file gives one block of 0 bytes.
            if (s == tvk::block_status::failed) break;
            // Copied by length, because a block may contain NUL bytes, and copied now, because the
            // next read uses the same buffer.
            blocks.emplace_back(reinterpret_cast<const char *>(tvk::dl().transfer.file_buffer),
                                static_cast<size_t>(tvk::dl().transfer.snd_desc.block_length));
        }
        *final_status = s;
        return blocks;
    }
    // Null until a file is prepared and again after a refusal.
    tvk::file_reader *file_ = nullptr;
    int mode_ = 99;
    char field_[tvk::NAME_FIELD_SIZE];
};

// ---- Modes and names ----

struct name_case {
    const char *file;
    const char *content;
    const char *map;  // companion map file to create, or nullptr
    int mode;
    const char *field;    // name field up to its NUL
    const char *display;  // dl().transfer.name_buffer
};

// The base name is padded with spaces to 8 and the extension follows: "A.BIN" gives "A", 7 spaces
// and "BIN". A short extension is not padded ("NOTES   C" is 9 characters), but a name without one
// is filled up to 11. The split is at the last dot, so "MAKE.D.MOT" has the base "MAKE.D". Letter
// case is kept. The mode follows from the name: a .MOT extension, the full name CONFIG.VQX in
// either case, or binary for the rest.
const name_case NAME_CASES[] = {
    {"A.BIN", "x", nullptr, tvk::MODE_BINARY, "A       BIN", "A.BIN"},
    {"README", "x", nullptr, tvk::MODE_BINARY, "README     ", "README"},
    {"NOTES.C", "x", nullptr, tvk::MODE_BINARY, "NOTES   C", "NOTES.C"},
    {"PROG.MOT", "S9030000FC\n", "PROG.MAP", tvk::MODE_SREC, "PROG    MOT", "PROG.MOT"},
    {"prog.mot", "S9030000FC\n", "prog.MAP", tvk::MODE_SREC, "prog    mot", "prog.mot"},
    {"Prog.Mot", "S9030000FC\n", "Prog.MAP", tvk::MODE_SREC, "Prog    Mot", "Prog.Mot"},
    // No ".MAP": the companion in the letter case of the file's own extension.
    {"prog.mot", "S9030000FC\n", "prog.map", tvk::MODE_SREC, "prog    mot", "prog.mot"},
    {"Prog.Mot", "S9030000FC\n", "Prog.Map", tvk::MODE_SREC, "Prog    Mot", "Prog.Mot"},
    {"config.vqx", "CONFIG.VQX\n", nullptr, tvk::MODE_TEXT, "config  vqx", "config.vqx"},
    {"CONFIG.VQX", "CONFIG.VQX\n", nullptr, tvk::MODE_TEXT, "CONFIG  VQX", "CONFIG.VQX"},
    {"CONFIG.TXT", "CONFIG.VQX\n", nullptr, tvk::MODE_BINARY, "CONFIG  TXT", "CONFIG.TXT"},
    {"MYCONFIG.VQX", "x", nullptr, tvk::MODE_BINARY, "MYCONFIGVQX", "MYCONFIG.VQX"},
    {"A.", "x", nullptr, tvk::MODE_BINARY, "A          ", "A."},
    {"MAKE.D.MOT", "S9030000FC\n", "MAKE.D.MAP", tvk::MODE_SREC, "MAKE.D  MOT", "MAKE.D.MOT"},
};

class prepare_names : public prepare, public ::testing::WithParamInterface<name_case> {};

TEST_P(prepare_names, ModeNameFieldAndDisplayName) {
    const name_case &c = GetParam();
    write_file(c.file, c.content);
    // An empty map will do: it has to exist, but it need not name a limit.
    if (c.map) write_file(c.map, "");
    // Must be an ASSERT, since file_ is dereferenced at the end of the test.
    ASSERT_NE(prepare_file(c.file), nullptr) << c.file;
    EXPECT_EQ(mode_, c.mode);
    EXPECT_STREQ(field_, c.field);
    // The rest of the 15 bytes is clear.
    for (size_t i = std::strlen(c.field); i < sizeof field_; ++i) EXPECT_EQ(field_[i], '\0') << i;
    EXPECT_STREQ(tvk::dl().transfer.name_buffer, c.display);
    EXPECT_EQ(tvk::dl().control.error_word, 0u);
    // This holds for the configuration rows too, although their first bytes were checked while the
    // file was prepared.
    EXPECT_EQ(file_->consumed, 0) << "sent from its first byte";
}

INSTANTIATE_TEST_SUITE_P(names, prepare_names, ::testing::ValuesIn(NAME_CASES), [](const auto &info) {
    std::string n = info.param.file;
    for (char &ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    // Test names may hold letters, digits and underscores here, and must differ. The index
    // separates rows for the same file: "prog.mot" gives prog_mot_4 and prog_mot_6.
    return n + "_" + std::to_string(info.index);
});

struct refusal_case {
    const char *why;
    const char *file;
    const char *content;
    const char *map;
    // The mode expected in spite of the refusal: it is set from the name, whatever the checks then
    // find.
    int mode;
};

// For the configuration file the letter case of the name is free, but the first 10 bytes must be
// CONFIG.VQX in capitals. For an S-record file the map must have the same base name in the same
// case, with the extension .MAP or the one in the case of the file's own: "prog.mot" accepts
// "prog.MAP" and "prog.map", not "prog.Map". These rows need a file system that tells upper from
// lower case.
const refusal_case REFUSALS[] = {
    {"configuration file with lower-case magic", "CONFIG.VQX", "config.vqx\r\nA=1\r\n", nullptr, tvk::MODE_TEXT},
    {"configuration file shorter than 10 bytes", "config.vqx", "CONFIG.VQ", nullptr, tvk::MODE_TEXT},
    {"configuration file with other magic", "CONFIG.VQX", "CONFIG.VQY and more", nullptr, tvk::MODE_TEXT},
    {"S-record file without its map", "PROG.MOT", "S9030000FC\n", nullptr, tvk::MODE_SREC},
    {"map only in upper case base name", "prog.mot", "S9030000FC\n", "PROG.MAP", tvk::MODE_SREC},
    {"map extension in another case than the file's", "PROG.MOT", "S9030000FC\n", "PROG.map", tvk::MODE_SREC},
    {"map extension in mixed case", "prog.mot", "S9030000FC\n", "prog.Map", tvk::MODE_SREC},
    {"base name longer than 8", "LONGNAME1.BIN", "x", nullptr, tvk::MODE_BINARY},
    {"extension longer than 3", "A.BINX", "x", nullptr, tvk::MODE_BINARY},
    {"long S-record name", "PROGRAM12.MOT", "S9030000FC\n", "PROGRAM12.MAP", tvk::MODE_SREC},
    // The name field ends at a space: such a name would arrive cut short.
    {"space in the base name", "MY FILE.BIN", "x", nullptr, tvk::MODE_BINARY},
    {"space in the extension", "FILE.B N", "x", nullptr, tvk::MODE_BINARY},
    {"leading space", " A.BIN", "x", nullptr, tvk::MODE_BINARY},
    {"trailing space in the extension", "A.BN ", "x", nullptr, tvk::MODE_BINARY},
    {"space before the dot of an S-record file", "PROG .MOT", "S9030000FC\n", "PROG .MAP", tvk::MODE_SREC},
};

TEST_F(prepare, RefusedFilesSetFopenAndLeaveNothingOpen) {
    for (const refusal_case &r : REFUSALS) {
        // Rows must not see each other's files. PROG.MAP from the upper case base name row would
        // otherwise serve PROG.MOT in the row after it, and that file would be accepted.
        std::filesystem::remove_all(dir());
        std::filesystem::create_directory(dir());
        write_file(r.file, r.content);
        if (r.map) write_file(r.map, "");
        tvk::dl().control.error_word = 0;
        // Taken after the files are written. file_ is null here because the rows before were
        // refused, so prepare_file closes nothing between the two counts and a difference can only
        // be a leak.
        const size_t before = open_descriptors();
        EXPECT_EQ(prepare_file(r.file), nullptr) << r.why;
        EXPECT_EQ(open_descriptors(), before) << r.why;
        EXPECT_EQ(tvk::dl().control.error_word, tvk::ERR_FOPEN) << r.why;
        EXPECT_EQ(mode_, r.mode) << r.why;
    }
}

TEST_F(prepare, MissingFileIsRefusedInEveryMode) {
    for (const char *name : {"GONE.BIN", "CONFIG.VQX"}) {
        tvk::dl().control.error_word = 0;
        EXPECT_EQ(prepare_file(name), nullptr) << name;
        EXPECT_EQ(tvk::dl().control.error_word, tvk::ERR_FOPEN) << name;
    }
    // The S-record file is missing but its map is there: the map is still read.
    write_file("GONE.MAP", "R ROM H'00001234'\n");
    tvk::dl().control.error_word = 0;
    EXPECT_EQ(prepare_file("GONE.MOT"), nullptr);
    EXPECT_EQ(tvk::dl().control.error_word, tvk::ERR_FOPEN);
    EXPECT_EQ(mode_, tvk::MODE_SREC);
    // Shows the order of work: the limit is already set when the missing S-record file makes the
    // call fail.
    EXPECT_EQ(tvk::dl().transfer.map_limit, 0x1234);
}

TEST_F(prepare, PathThatDoesNotFitIsRefused) {
    // Two nested directories, since a single name is usually limited to 255 bytes. With the
    // slashes and "A.BIN" they add 1 + 200 + 1 + 60 + 1 + 5 = 268 bytes to the path of the
    // temporary directory.
    const std::filesystem::path deep = dir() / std::string(200, 'd') / std::string(60, 'e');
    std::filesystem::create_directories(deep);
    const std::string long_path = (deep / "A.BIN").string();
    { std::FILE *f = std::fopen(long_path.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
    // The file exists and its name is a valid one, so the length of the path is the sole reason
    // left for a refusal.
    ASSERT_GE(long_path.size(), tvk::SEND_PATH_MAX);
    const size_t before = open_descriptors();
    // Called directly, because prepare_file would put the temporary directory in front of the
    // path. The result is expected to be null, so file_ need not take it.
    EXPECT_EQ(tvk::prepare_send_file(tvk::dl(), long_path.c_str(), &mode_, field_), nullptr);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(tvk::dl().control.error_word, tvk::ERR_FOPEN);
    EXPECT_EQ(mode_, tvk::MODE_BINARY);
}

TEST_F(prepare, ConfigurationFileIsSentFromItsFirstByte) {
    write_file("CONFIG.VQX", "CONFIG.VQX\r\nset a=1\r\n");
    ASSERT_NE(prepare_file("CONFIG.VQX"), nullptr);
    tvk::block_status s;
    const std::vector<std::string> blocks = read_all(tvk::MODE_TEXT, &s);
    EXPECT_EQ(s, tvk::block_status::last);
    ASSERT_EQ(blocks.size(), 2u);
    // Each line is a block of its own. CR LF goes out as LF and NUL, which keeps the length: 10 +
    // 2 = 12. The explicit count is needed because a plain literal would end at the NUL.
    EXPECT_EQ(blocks[0], std::string("CONFIG.VQX\n\0", 12));
    EXPECT_EQ(blocks[1], std::string("SET A=1\n\0", 9));
    // Both blocks together, 12 + 9 = 21 bytes, which is also the size of the file.
    EXPECT_EQ(tvk::dl().control.progress_record.done, 21);
}

TEST_F(prepare, ConfigurationLinesUpperCaseLettersOnly) {
    const std::string long_line(300, 'q');
    // Lines that end in LF alone get no NUL added. The byte 0xE4 lies outside a to z and must pass
    // unchanged, as must the digit, the space and the underscore.
    write_file("CONFIG.VQX", "CONFIG.VQX\nmixed Case_1 \xe4z\n" + long_line + "\nend");
    ASSERT_NE(prepare_file("CONFIG.VQX"), nullptr);
    tvk::block_status s;
    const std::vector<std::string> blocks = read_all(tvk::MODE_TEXT, &s);
    EXPECT_EQ(s, tvk::block_status::last);
    ASSERT_EQ(blocks.size(), 5u);
    EXPECT_EQ(blocks[0], "CONFIG.VQX\n");
    EXPECT_EQ(blocks[1], "MIXED CASE_1 \xe4Z\n");
    // A line longer than 256 bytes goes in pieces of 256.
    EXPECT_EQ(blocks[2], std::string(256, 'Q'));
    // The rest of the long line, 300 - 256 = 44 letters, keeps the line end.
    EXPECT_EQ(blocks[3], std::string(44, 'Q') + "\n");
    // A last line without a line end is sent as it is; none is added.
    EXPECT_EQ(blocks[4], "END");
}

// ---- Map files ----

struct map_case {
    const char *why;
    const char *content;
    int32_t limit;
};

// A line counts when it starts with R or B and a space and has an H further on; the value is the 8
// characters that begin two places after the H. They are read as a signed hexadecimal number: in
// "H=  +1FFFF" they are "  +1FFFF", or 0x1FFFF. Fewer than 8 characters or a character that is not
// hexadecimal gives 0, and values above the 32-bit range stop at 0x7FFFFFFF.
const map_case MAP_CASES[] = {
    {"plain", "R ROM   H'0001FFFF'\r\n", 0x1FFFF},
    {"not all hex", "R ROM   H'0001FFFG'\r\n", 0},
    {"B line", "B SECT  H 00002000\n", 0x2000},
    {"line without H skipped", "R NONE\r\nB DATA H'00004000'\r\n", 0x4000},
    {"only the first matching line", "R A H'00001000'\nR B H'00002000'\n", 0x1000},
    {"other lines ignored", "; R H'00009999'\nRX H'00009999'\nB\nR H=00000100\n", 0x100},
    {"H in the first two characters does not count", "R H\nR xH=00000300\n", 0},
    {"line ends before 8 characters", "R ROM H'0001\r\n", 0},
    {"H at the end of the file", "R ROM H", 0},
    {"leading blanks and sign", "R H=  +1FFFF\n", 0x1FFFF},
    {"0x prefix", "R H=0x001FFF\n", 0x1FFF},
    {"negative", "R H=-0000010\n", -16},
    {"saturates", "R H=FFFFFFFF\n", 0x7FFFFFFF},
    {"no match at all", "; nothing here\r\n\r\n", 0},
    {"empty", "", 0},
};

TEST_F(prepare, MapLimit) {
    for (const map_case &m : MAP_CASES) {
        tvk::dl().transfer.map_limit = 0x5555;  // from an earlier file: never carried over
        // A map that names no limit is still a success with limit 0; the result separates it from
        // a map that cannot be opened, which also leaves 0.
        EXPECT_EQ(tvk::scan_map_file(tvk::dl(), write_file("PROG.MAP", m.content).c_str()), tvk::RESULT_OK) << m.why;
        EXPECT_EQ(tvk::dl().transfer.map_limit, m.limit) << m.why;
    }
    EXPECT_EQ(tvk::scan_map_file(tvk::dl(), path("NONE.MAP").c_str()), tvk::RESULT_FAILED);
    EXPECT_EQ(tvk::dl().transfer.map_limit, 0);
}

TEST_F(prepare, EachSrecordFileGetsOnlyItsOwnMapLimit) {
    write_file("A.MOT", "S9030000FC\n");
    write_file("A.MAP", "R ROM H'00008000'\n");
    // Data records at 0x7FFF and 0x8000, next to the limit that A.MAP sets.
    write_file("B.MOT", "S1047FFF00FF\nS104800000FF\nS9030000FC\n");
    write_file("B.MAP", "; no limit\n");
    ASSERT_NE(prepare_file("A.MOT"), nullptr);
    EXPECT_EQ(tvk::dl().transfer.map_limit, 0x8000);
    ASSERT_NE(prepare_file("B.MOT"), nullptr);
    EXPECT_EQ(tvk::dl().transfer.map_limit, 0);
    tvk::block_status s;
    const std::vector<std::string> blocks = read_all(tvk::MODE_SREC, &s);
    EXPECT_EQ(s, tvk::block_status::last);
    ASSERT_EQ(blocks.size(), 1u);
    // Limit 0 leaves no record out, so all 40 bytes come in a single block.
    EXPECT_EQ(blocks[0].size(), 11u + 11u + 18u);  // both data records and the end
}

TEST_F(prepare, UpperCaseMapExtensionIsLookedUpFirst) {
    write_file("prog.mot", "S9030000FC\n");
    write_file("prog.map", "R ROM H'00002000'\n");
    ASSERT_NE(prepare_file("prog.mot"), nullptr);
    EXPECT_EQ(tvk::dl().transfer.map_limit, 0x2000);
    // Now both spellings exist, and the changed limit shows which one was read.
    write_file("prog.MAP", "R ROM H'00001000'\n");
    ASSERT_NE(prepare_file("prog.mot"), nullptr);
    EXPECT_EQ(tvk::dl().transfer.map_limit, 0x1000);
}

// ---- Blocks ----

struct binary_case {
    size_t size;
    std::vector<size_t> blocks;
};

// The block that reaches the end of the file is itself the last one: 4096 bytes give two full
// blocks and no empty one after them. An empty file still gives one block, of length 0, which
// carries the end.
const binary_case BINARY_CASES[] = {
    {4096, {2048, 2048}},
    {5000, {2048, 2048, 904}},
    {0, {0}},
    {1, {1}},
    {2049, {2048, 1}},
};

TEST_F(prepare, BinaryBlocks) {
    for (const binary_case &c : BINARY_CASES) {
        std::string content(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7 + 3);
        write_file("DATA.BIN", content);
        // Preparing a file does not restart the count, so without this each row would add to the
        // row before.
        tvk::dl().control.progress_record = {};
        ASSERT_NE(prepare_file("DATA.BIN"), nullptr);
        tvk::block_status s;
        const std::vector<std::string> blocks = read_all(tvk::MODE_BINARY, &s);
        EXPECT_EQ(s, tvk::block_status::last) << c.size;
        ASSERT_EQ(blocks.size(), c.blocks.size()) << c.size;
        std::string joined;
        for (size_t k = 0; k < blocks.size(); ++k) {
            EXPECT_EQ(blocks[k].size(), c.blocks[k]) << c.size << " block " << k;
            joined += blocks[k];
        }
        EXPECT_EQ(joined, content) << c.size;
        EXPECT_EQ(tvk::dl().control.progress_record.done, static_cast<int32_t>(c.size)) << c.size;
    }
}

TEST_F(prepare, ProgressRunsOnOverFiles) {
    write_file("A.BIN", std::string(3000, 'a'));
    write_file("B.BIN", std::string(100, 'b'));
    for (const char *name : {"A.BIN", "B.BIN"}) {
        ASSERT_NE(prepare_file(name), nullptr);
        tvk::block_status s;
        read_all(tvk::MODE_BINARY, &s);
        EXPECT_EQ(s, tvk::block_status::last);
    }
    // 3000 + 100: neither the second prepare nor its first block sets the count back.
    EXPECT_EQ(tvk::dl().control.progress_record.done, 3100);
}

TEST_F(prepare, ProgressCountRunsRoundPast32Bits) {
    write_file("A.BIN", std::string(10, 'a'));
    tvk::dl().control.progress_record.done = INT32_MAX - 5;
    ASSERT_NE(prepare_file("A.BIN"), nullptr);
    EXPECT_EQ(tvk::read_block(tvk::dl(), tvk::MODE_BINARY), tvk::block_status::last);
    // Five steps lead to INT32_MAX, the sixth to INT32_MIN and the last four to INT32_MIN + 4. The
    // count wraps; it does not stop at the top.
    EXPECT_EQ(tvk::dl().control.progress_record.done, INT32_MIN + 4);
}

// What goes out is exactly the length the file had when it was opened (the
// length its header announces): a file that shrinks can no longer deliver
// it and fails with an empty abort block; bytes it gains are not read.
TEST_F(prepare, FileThatShrinksFailsWithAnEmptyAbortBlock) {
    const std::string content = pattern(20000);
    for (const size_t shrink_after : {size_t{0}, size_t{1}}) {  // blocks read before it shrinks
        SCOPED_TRACE(shrink_after);
        write_file("DATA.BIN", content);
        tvk::dl().control.progress_record = {};
        ASSERT_NE(prepare_file("DATA.BIN"), nullptr);
        // The limit is fixed at opening, so the later change of size cannot lower what has to be
        // delivered.
        ASSERT_EQ(file_->limit, 20000);
        std::string sent;
        for (size_t k = 0; k < shrink_after; ++k) {
            ASSERT_EQ(tvk::read_block(tvk::dl(), tvk::MODE_BINARY), tvk::block_status::more);
            // A block with status "more" is full, hence the fixed 2048.
            sent.append(reinterpret_cast<const char *>(tvk::dl().transfer.file_buffer), 2048);
        }
        std::filesystem::resize_file(path("DATA.BIN"), 5000);
        tvk::block_status status = tvk::block_status::more;
        // The whole file would take 10 blocks, so 20 calls are enough to reach an end and still
        // bound the loop.
        for (int k = 0; k < 20 && status == tvk::block_status::more; ++k) {
            status = tvk::read_block(tvk::dl(), tvk::MODE_BINARY);
            if (status != tvk::block_status::failed)
                sent.append(reinterpret_cast<const char *>(tvk::dl().transfer.file_buffer),
                            static_cast<size_t>(tvk::dl().transfer.snd_desc.block_length));
        }
        EXPECT_EQ(status, tvk::block_status::failed);
        EXPECT_EQ(tvk::dl().transfer.snd_desc.block_length, 0) << "the abort block carries no data";
        // How much goes out before the failure is left open, as the reader may already hold bytes
        // from before the cut. The tests ask for less than the whole, and for an exact beginning
        // of the content.
        EXPECT_LT(sent.size(), content.size());
        EXPECT_EQ(sent, content.substr(0, sent.size())) << "what went out is the file's own bytes";
        // The failed block adds nothing to the count.
        EXPECT_EQ(tvk::dl().control.progress_record.done, static_cast<int32_t>(sent.size()));
    }
}

TEST_F(prepare, FileThatGrowsIsSentAtItsAnnouncedLength) {
    write_file("DATA.BIN", std::string(3000, 'a'));
    ASSERT_NE(prepare_file("DATA.BIN"), nullptr);
    {
        // The inner scope closes the stream, so the added bytes are in the file before the first
        // block is read.
        std::ofstream grow(path("DATA.BIN"), std::ios::binary | std::ios::app);
        grow << std::string(5000, 'b');
    }
    tvk::block_status s;
    const std::vector<std::string> blocks = read_all(tvk::MODE_BINARY, &s);
    EXPECT_EQ(s, tvk::block_status::last);
    // 2048 + 952 = 3000, the length at opening.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0] + blocks[1], std::string(3000, 'a'));
}

TEST_F(prepare, SrecordBlocksThatCarryNoData) {
    struct srecord_case {
        const char *what;
        const char *name;  // .MOT, with its .MAP beside it
        const char *records;
        const char *map;
        tvk::block_status status;
    };
    // In the first case a good record stands before the bad line, and it is dropped with the rest
    // of the block. In the second the limit is 0x8000 and the records lie at 0x9000 and 0x9100, so
    // nothing remains to send, which is a normal end.
    const srecord_case cases[] = {
        {"a line that is not a record fails the block", "BAD", "S1047FFF00FF\nGARBAGE\nS9030000FC\n", "",
         tvk::block_status::failed},
        {"a block of only left-out records is empty", "HIGH", "S104900000FF\nS104910000FF\n",
         "B X H'00008000'\n", tvk::block_status::last},
    };
    for (const srecord_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mot = std::string(c.name) + ".MOT";
        write_file(mot, c.records);
        write_file(std::string(c.name) + ".MAP", c.map);
        // Preparing accepts both files: the records are looked at when the block is read.
        ASSERT_NE(prepare_file(mot), nullptr);
        EXPECT_EQ(tvk::read_block(tvk::dl(), tvk::MODE_SREC), c.status);
        // The length is 0 in both cases, so a caller can tell failure from an empty end by the
        // status alone.
        EXPECT_EQ(tvk::dl().transfer.snd_desc.block_length, 0);
    }
}

// ---- Directory part ----

struct directory_case {
    const char *path;
    const char *directory;
};

// The last slash stays in the result, so a file name can be appended directly. Without a slash the
// directory is empty, and that too is a success.
const directory_case DIRECTORY_CASES[] = {
    {"/data/*.MOT", "/data/"}, {"*.MOT", ""},        {"/", "/"},
    {"a/b/c*", "a/b/"},        {"dir/", "dir/"},     {"", ""},
    {"C:*.MOT", ""},           {"C:\\DATA\\*.MOT", ""},  // not separators on POSIX
};

TEST(directory_part, CutsAtTheLastSlash) {
    for (const directory_case &c : DIRECTORY_CASES) {
        char out[tvk::SEND_PATH_MAX];
        // Filler, so that a result without its closing NUL does not pass as a match.
        std::memset(out, 'x', sizeof out);
        EXPECT_TRUE(tvk::directory_part(c.path, out)) << c.path;
        EXPECT_STREQ(out, c.directory) << c.path;
    }
}

TEST(directory_part, TooLongIsEmptyAndFalse) {
    char out[tvk::SEND_PATH_MAX];
    const std::string long_pattern = "/" + std::string(300, 'd') + "/*.MOT";
    EXPECT_FALSE(tvk::directory_part(long_pattern.c_str(), out));
    EXPECT_STREQ(out, "");
    char small[4];
    // "/data/" needs 6 characters and a NUL, 7 bytes for a buffer of 4. The result is emptied, not
    // cut short, so no wrong directory is left behind.
    EXPECT_FALSE(tvk::directory_part("/data/x", small, sizeof small));
    EXPECT_STREQ(small, "");
    // The exact fit: 3 characters and the NUL fill the 4 bytes.
    EXPECT_TRUE(tvk::directory_part("/a/x", small, sizeof small));
    EXPECT_STREQ(small, "/a/");
}

}  // namespace
