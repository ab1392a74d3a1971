// S-record conversion: the converted record format, the running check values,
// the address limit, and whole files made by objcopy sent block by block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "control/control.h"
#include "transfer/prepare.h"
#include "transfer/records.h"
#include "transfer/srecord.h"
#include "tests/support/temp_dir.h"
#include "tests/support/line_access.h"

namespace {

using bytes = std::vector<uint8_t>;

// Drives the S-record converter at two levels. The first group of tests writes a few lines to a
// temporary file and converts them one call at a time, looking at the result code, the bytes and
// the state in tvk::dl().transfer.srec. The second has objcopy write a file, takes it through
// prepare_send_file and read_block, then decodes the blocks with a decoder of its own and compares
// them with the original image. Both fixtures work on the state behind tvk::dl(), so their SetUp
// clears the check values before a test runs.
constexpr char S1_LINE[] = "S1130000000102030405060708090A0B0C0D0E0F74\r\n";
constexpr char S0_LINE[] = "S00600004844521B\r\n";

// The record S1_LINE must turn into: type '3', a 16-bit data length, a 32-bit address, the data,
// checksum and LF, 26 bytes in all. The checksum 0x44 is the complement of the low byte of type +
// length + address + data: 0x33 + 0x10 + 0x78 = 0xBB.
bytes counting_record() {
    bytes r = {0x53, 0x33, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    for (uint8_t b = 0; b < 16; ++b) r.push_back(b);
    r.push_back(0x44);
    r.push_back(0x0A);
    return r;
}

struct converted {
    int result;
    bytes out;
};

class srecord : public tvk::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        // The header flag and the running sum and XOR live outside the fixture, so values from an
        // earlier test would otherwise reach the first record here.
        tvk::dl().transfer.srec = tvk::srec_check{};
    }
    void TearDown() override {
        // The reader is closed before the base class is torn down, so the test file is no longer
        // open at that point.
        tvk::reader_close(file_);
        temp_dir_test::TearDown();
    }
    // A failed ASSERT returns from this helper alone; the test body that called it still goes on.
    void open(const std::string &content) {
        ASSERT_EQ(tvk::reader_open(file_, tvk::fs::system_calls, write_file("t.mot", content).c_str()), tvk::RESULT_OK);
    }
    // One conversion into a block area that is clear, as fill_srecord_block
    // leaves it; the bytes returned are the ones the call reported.
    converted next(int32_t limit = 0) {
        // The 32 bytes past the largest record are a margin in which a write beyond the reported
        // length shows up as a nonzero byte.
        uint8_t area[tvk::SREC_RECORD_MAX + 32];
        std::fill(std::begin(area), std::end(area), 0);
        // A call that never set the result would hand back 99.
        int result = 99;
        const int n = tvk::convert_srecord(tvk::dl().transfer.srec, area, file_, &result, limit);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, tvk::SREC_RECORD_MAX);
        // Nothing beyond the reported record is written.
        for (size_t i = static_cast<size_t>(n); i < sizeof area; ++i) EXPECT_EQ(area[i], 0) << i;
        return {result, bytes(area, area + n)};
    }
    tvk::file_reader file_{};
};

TEST_F(srecord, DataRecordOfSixteenBytes) {
    open(S1_LINE);
    // The count 0x13 is 19 bytes: 2 of address, 16 of data and 1 of checksum, which gives the data
    // length 0x10 in the converted record.
    const converted c = next();
    EXPECT_EQ(c.result, tvk::SREC_DATA);
    EXPECT_EQ(c.out, counting_record());
}

TEST_F(srecord, HeaderLineAddsLeadingSAndProducesNothingItself) {
    open(std::string(S0_LINE) + S1_LINE);
    // One call reads both lines: the header yields no record, so conversion goes on to the data
    // line and returns that.
    const converted c = next();
    EXPECT_EQ(c.result, tvk::SREC_DATA);
    bytes expected = counting_record();
    expected.insert(expected.begin(), 0x53);
    EXPECT_EQ(c.out, expected);
    // Only the next converted record carries it.
    EXPECT_FALSE(tvk::dl().transfer.srec.header_seen);
}

TEST_F(srecord, AddressWidthsGiveTheSameRecord) {
    // Only the address width differs in the first three: 2, 3 or 4 bytes, so the count rises 13,
    // 14, 15 and the line checksum falls 74, 73, 72. The output has a fixed 32-bit address and
    // type '3', which makes them equal.
    constexpr const char *LINES[] = {
        "S1130000000102030405060708090A0B0C0D0E0F74\n",
        "S214000000000102030405060708090A0B0C0D0E0F73\n",
        "S31500000000000102030405060708090A0B0C0D0E0F72\n",
        // Lower-case digits read like upper-case ones.
        "S1130000000102030405060708090a0b0c0d0e0f74\n",
    };
    for (const char *line : LINES) {
        tvk::dl().transfer.srec = tvk::srec_check{};
        open(line);
        const converted c = next();
        EXPECT_EQ(c.result, tvk::SREC_DATA) << line;
        EXPECT_EQ(c.out, counting_record()) << line;
        tvk::reader_close(file_);
    }
}

TEST_F(srecord, EndRecordCarriesRunningSumAndXor) {
    open(std::string(S0_LINE) + S1_LINE + "S9030000FC\r\n");
    EXPECT_EQ(next().result, tvk::SREC_DATA);
    const converted c = next();
    EXPECT_EQ(c.result, tvk::SREC_END);
    // Type '9', length 8, address 0, then sum and XOR with the high byte first, checksum and LF.
    // The sum is 53330010 + 00000000 + 00010203 + 04050607 + 08090A0B + 0C0D0E0F = 6B4F2034. The
    // four data words cancel out in the XOR, which leaves 53330010. The extra 'S' of the first
    // record is not part of these words.
    const bytes expected = {0x53, 0x39, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x6B,
                            0x4F, 0x20, 0x34, 0x53, 0x33, 0x00, 0x10, 0x1A, 0x0A};
    EXPECT_EQ(c.out, expected);
    // The end record leaves the running values as they are.
    EXPECT_EQ(tvk::dl().transfer.srec.sum, 0x6B4F2034u);
    EXPECT_EQ(tvk::dl().transfer.srec.xor_value, 0x53330010u);
}

TEST_F(srecord, EndRecordTypesAndHeaderResetTheRunningValues) {
    // S7 and S8 end records also become type '9'; a second header resets.
    open(std::string(S1_LINE) + "S70500000000FA\n" + S0_LINE + "S804000000FB\n");
    EXPECT_EQ(next().result, tvk::SREC_DATA);
    const converted s7 = next();
    ASSERT_EQ(s7.result, tvk::SREC_END);
    ASSERT_EQ(s7.out.size(), 18u);
    EXPECT_EQ(s7.out[1], 0x39);
    EXPECT_EQ((bytes(s7.out.begin() + 8, s7.out.begin() + 16)),
              (bytes{0x6B, 0x4F, 0x20, 0x34, 0x53, 0x33, 0x00, 0x10}));
    // This call passes the second header and then converts the S8 line. With no data record after
    // that header, both check words are zero, and the extra 'S' moves them from offset 8 to offset
    // 9.
    const converted s8 = next();
    ASSERT_EQ(s8.result, tvk::SREC_END);
    ASSERT_EQ(s8.out.size(), 19u);  // extra 'S' after the header
    EXPECT_EQ(s8.out[0], 0x53);
    EXPECT_EQ((bytes(s8.out.begin() + 9, s8.out.begin() + 17)), bytes(8, 0));
}

TEST_F(srecord, AddressLimit) {
    // The limit is exclusive: with 0x8000, the byte at 0x7FFF is kept and the one at 0x8000 is
    // left out. The checksum digits FF do not match these lines, yet they are converted; the
    // output gets a checksum calculated afresh.
    constexpr char AT_7FFF[] = "S1047FFF00FF\n";
    constexpr char AT_8000[] = "S104800000FF\n";
    constexpr char END_AT_9000[] = "S9039000FF\n";
    open(std::string(AT_8000) + AT_7FFF + END_AT_9000);
    // A line left out still uses up one call and is reported by its own result, so the next call
    // starts at the following line.
    EXPECT_EQ(next(0x8000).result, tvk::SREC_LEFT_OUT);
    const converted kept = next(0x8000);
    EXPECT_EQ(kept.result, tvk::SREC_DATA);
    EXPECT_EQ(kept.out, (bytes{0x53, 0x33, 0x00, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x00,
                               static_cast<uint8_t>(~(0x33 + 0x01 + 0x7F + 0xFF)), 0x0A}));
    EXPECT_EQ(next(0x8000).result, tvk::SREC_LEFT_OUT);  // end records too

    open(std::string(AT_8000) + AT_7FFF + END_AT_9000);
    // A limit of 0 means no limit, not that all addresses lie beyond it.
    EXPECT_EQ(next(0).result, tvk::SREC_DATA);
    EXPECT_EQ(next(0).result, tvk::SREC_DATA);
    EXPECT_EQ(next(0).result, tvk::SREC_END);
}

TEST_F(srecord, LimitIsComparedUnsigned) {
    // A limit with the top bit set is a large address, not a negative one.
    open("S315FFFFFFF0000102030405060708090A0B0C0D0E0F00\nS3157FFFFFF0000102030405060708090A0B0C0D0E0F00\n");
    EXPECT_EQ(next(static_cast<int32_t>(0x80000000u)).result, tvk::SREC_LEFT_OUT);
    // This is the case that tells the two comparisons apart: 0x7FFFFFF0 is below 0x80000000 as an
    // unsigned number, but as a signed one it would be above the negative limit and be left out.
    EXPECT_EQ(next(static_cast<int32_t>(0x80000000u)).result, tvk::SREC_DATA);
}

TEST_F(srecord, RecordLeftOutKeepsTheHeaderFlagAndTheRunningValues) {
    open(std::string(S0_LINE) + "S104800000FF\n" + S1_LINE);
    EXPECT_EQ(next(0x8000).result, tvk::SREC_LEFT_OUT);
    // The header was read in the same call as the line left out. Its extra 'S' must wait for the
    // next record that is really produced, or the stream would lose the mark of a new file.
    EXPECT_TRUE(tvk::dl().transfer.srec.header_seen);
    EXPECT_EQ(tvk::dl().transfer.srec.sum, 0u);
    const converted c = next(0x8000);
    // 26 bytes of record plus the leading 'S'.
    EXPECT_EQ(c.out.size(), 27u);
    EXPECT_EQ(c.out[0], 0x53);
}

TEST_F(srecord, ShortCountGivesEmptyDataRecordWhoseCheckWordsRunIntoZeros) {
    // The count 2 covers the address alone, without even a checksum byte. The data length comes
    // out as 0 rather than negative, and the checksum is the complement of 0x33, 0xCC.
    open("S1020000FD\n");
    const converted c = next();
    EXPECT_EQ(c.result, tvk::SREC_DATA);
    EXPECT_EQ(c.out, (bytes{0x53, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCC, 0x0A}));
    // Words 53330000, 00000000, CC0A0000 and three zero words.
    EXPECT_EQ(tvk::dl().transfer.srec.sum, 0x53330000u + 0xCC0A0000u);
    EXPECT_EQ(tvk::dl().transfer.srec.xor_value, 0x53330000u ^ 0xCC0A0000u);
}

TEST_F(srecord, RefusedLines) {
    struct refused {
        const char *why;
        const char *content;
    };
    // The last four entries are about bounds. For example, count 6 asks for 2 address bytes, 3
    // data bytes and a checksum, but the line holds 2 data bytes; accepting it would mean reading
    // past the line. A lone header fails because the file ends before any record follows it.
    constexpr refused CASES[] = {
        {"S5 count record", "S5030001FB\n"},
        {"S4", "S4030001FB\n"},
        {"not an S-record", "Q1130000000102\n"},
        {"empty line", "\n"},
        {"end of file", ""},
        {"only a header", "S00600004844521B\n"},
        {"count claims more data than the line", "S1FF00000102\n"},
        {"count claims one byte more than the line", "S10600000102\n"},
        {"address runs past the line", "S213000\n"},
        {"count runs past the line", "S1\n"},
    };
    for (const refused &r : CASES) {
        open(r.content);
        const converted c = next();
        EXPECT_EQ(c.result, tvk::SREC_ERROR) << r.why;
        EXPECT_TRUE(c.out.empty()) << r.why;
        tvk::reader_close(file_);
    }
}

TEST_F(srecord, CountThatFitsTheLineExactlyIsConverted) {
    // Count 5: 2 address bytes, 2 data bytes, checksum; the checksum digits
    // themselves may be missing.
    open("S10500000102\n");
    const converted c = next();
    EXPECT_EQ(c.result, tvk::SREC_DATA);
    // 8 bytes ahead of the data, 2 of data, then checksum and LF.
    EXPECT_EQ(c.out.size(), 12u);
}

// ---- Whole files made by objcopy, sent block by block ----

struct decoded_record {
    // Tells an end record (type '9') from a data record (type '3'); it decides how data is to be
    // read.
    bool end;
    uint32_t address;
    bytes data;  // data record: the data; end record: sum and XOR
    bytes raw;   // from the record's own 'S'
    // Differs from the position of raw by one when there is an extra 'S', since that byte counts
    // towards the block's fill but not towards the check words.
    size_t start;  // offset in its block, extra 'S' included
};

// Decodes a converted stream that must consist of whole records only.
::testing::AssertionResult decode_stream(const uint8_t *p, size_t len, std::vector<decoded_record> &out) {
    // Records are appended to out, so successive calls collect a whole stream. Each call must
    // begin at a record and end with one, which makes a record split between two blocks a failure.
    // A length of zero succeeds and adds nothing.
    size_t i = 0;
    while (i < len) {
        if (p[i] != 'S') return ::testing::AssertionFailure() << "no 'S' at " << i;
        const size_t start = i;
        // There is no ambiguity here: the byte after a record's own 'S' is its type, '3' or '9',
        // so a second 'S' can only be the extra one.
        if (i + 1 < len && p[i + 1] == 'S') ++i;  // extra 'S' after a header
        // Ten bytes surround the data: 'S', type, 2 of length, 4 of address, checksum and LF.
        // Checking for them first makes it possible to read the length; the second check then
        // covers the data as well.
        if (i + 10 > len) return ::testing::AssertionFailure() << "record cut at " << i;
        const uint8_t *r = p + i;
        const size_t n = (static_cast<size_t>(r[2]) << 8) | r[3];
        if (i + n + 10 > len) return ::testing::AssertionFailure() << "record cut at " << i;
        uint32_t sum = 0;
        // Runs from the type to the last data byte; the 'S' in front is not counted.
        for (size_t k = 1; k <= 7 + n; ++k) sum += r[k];
        if (r[8 + n] != static_cast<uint8_t>(~sum)) return ::testing::AssertionFailure() << "checksum at " << i;
        if (r[9 + n] != 0x0A) return ::testing::AssertionFailure() << "no LF at " << i;
        if (r[1] != '3' && r[1] != '9') return ::testing::AssertionFailure() << "type at " << i;
        if (r[1] == '9' && n != 8) return ::testing::AssertionFailure() << "end length at " << i;
        decoded_record d;
        d.end = r[1] == '9';
        d.address = (uint32_t{r[4]} << 24) | (uint32_t{r[5]} << 16) | (uint32_t{r[6]} << 8) | r[7];
        d.data.assign(r + 8, r + 8 + n);
        d.raw.assign(r, r + n + 10);
        d.start = start;
        out.push_back(std::move(d));
        i += n + 10;
    }
    return ::testing::AssertionSuccess();
}

struct objcopy_case {
    const char *name;
    const char *options;  // for objcopy -I binary -O srec
    char data_type;       // type of the data lines objcopy writes
    uint32_t base;        // address of the first byte
    uint32_t limit;       // map limit, 0: none
};

// The base addresses force the line type: the image ends below 0x10000 and fits S1, a base of
// 0x10000 needs the 24-bit addresses of S2, and 0x1000000 the 32-bit ones of S3.
const objcopy_case OBJCOPY_CASES[] = {
    {"S1", "", '1', 0, 0},
    {"S1Limited", "", '1', 0, 0x3000},
    {"S2", "--change-addresses 0x10000 --srec-len 32", '2', 0x10000, 0},
    {"S3Forced", "--srec-forceS3", '3', 0, 0},
    {"S3Wide", "--change-addresses 0x1000000 --srec-len 40", '3', 0x1000000, 0},
    {"S1Short", "--srec-len 5", '1', 0, 0},
};

class srecord_objcopy : public tvk::test::temp_dir_test, public ::testing::WithParamInterface<objcopy_case> {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        // A skip in SetUp also keeps the test body from running, so a machine without objcopy
        // reports a skip and not a failure.
        if (std::system("command -v objcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy not on PATH";
        tvk::dl().transfer.srec = tvk::srec_check{};
        tvk::dl().control.error_word = 0;
        tvk::dl().control.progress_record = {};
    }
};

TEST_P(srecord_objcopy, StreamGivesBackTheImageInWholeRecords) {
    const objcopy_case &c = GetParam();
    // The fixed seed gives the same image on every run. Its size, 20483 or 0x5003, is 3 more than
    // a multiple of 16, so it does not divide into whole 16-byte records.
    std::mt19937 rng(20483);
    std::string image(20483, '\0');
    for (char &b : image) b = static_cast<char>(rng());
    write_file("image.bin", image);
    const std::string command = "objcopy -I binary -O srec " + std::string(c.options) + " '" +
                                path("image.bin") + "' '" + path("PROG.MOT") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string text = read_file(path("PROG.MOT"));
    // Two hex digits per image byte are the least a complete S-record file can hold.
    ASSERT_GT(text.size(), 2u * image.size());
    ASSERT_NE(text.find(std::string("\nS") + c.data_type), std::string::npos) << "objcopy wrote other records";
    char limit_line[64];
    std::snprintf(limit_line, sizeof limit_line, "R ROM  H'%08X'\r\n", c.limit);
    // The map file is written in every case; without a limit it holds just the comment line, and
    // map_limit must then be 0. For 0x3000 the added line ends in H'00003000'.
    write_file("PROG.MAP", std::string("; memory map\r\n") + (c.limit ? limit_line : ""));

    int mode = 99;
    char name_field[tvk::NAME_FIELD_SIZE];
    tvk::file_reader *f = tvk::prepare_send_file(tvk::dl(), path("PROG.MOT").c_str(), &mode, name_field);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mode, tvk::MODE_SREC);
    ASSERT_EQ(tvk::dl().transfer.map_limit, static_cast<int32_t>(c.limit));

    std::vector<decoded_record> records;
    tvk::block_status status = tvk::block_status::more;
    int blocks = 0;
    std::string first_two;
    // The count of 1000 ends the loop should the status never leave more.
    while (status == tvk::block_status::more && blocks < 1000) {
        status = tvk::read_block(tvk::dl(), tvk::MODE_SREC);
        ASSERT_NE(status, tvk::block_status::failed) << "block " << blocks;
        // Taken now because later blocks are read into the same buffer.
        if (blocks == 0) first_two.assign(reinterpret_cast<const char *>(tvk::dl().transfer.file_buffer), 2);
        const size_t len = static_cast<size_t>(tvk::dl().transfer.snd_desc.block_length);
        // Whole records only, ending with the first one past 2025 bytes.
        const size_t before = records.size();
        ASSERT_TRUE(decode_stream(tvk::dl().transfer.file_buffer, len, records)) << "block " << blocks;
        // The size rule holds only while more blocks follow; the last block ends with the file and
        // may be short.
        if (status == tvk::block_status::more) {
            ASSERT_GT(records.size(), before);
            // Together these two pin down where a block ends. With 26-byte records after a first
            // one of 27, 78 records make 27 + 77 * 26 = 2029 bytes: the last starts at 2003, when
            // the block was not yet past 2025.
            EXPECT_GT(len, 2025u) << "block " << blocks;
            EXPECT_LE(records.back().start, 2025u) << "block " << blocks;
        }
        ++blocks;
    }
    tvk::reader_close(*f);
    EXPECT_EQ(status, tvk::block_status::last);
    EXPECT_GT(blocks, 1);
    // Every byte of the file was consumed and counted.
    EXPECT_EQ(tvk::dl().control.progress_record.done, static_cast<int32_t>(text.size()));

    ASSERT_FALSE(records.empty());
    ASSERT_TRUE(records.back().end);
    std::map<uint32_t, uint8_t> got;
    uint32_t sum = 0, xor_value = 0;
    // Stops before the last record, which is the end record; an end record anywhere earlier is an
    // error.
    for (size_t k = 0; k + 1 < records.size(); ++k) {
        const decoded_record &r = records[k];
        ASSERT_FALSE(r.end) << k;
        if (c.limit) {
            EXPECT_LT(r.address, c.limit);
        }
        // emplace reports false for an address already present, so a byte delivered twice fails
        // here.
        for (size_t j = 0; j < r.data.size(); ++j) EXPECT_TRUE(got.emplace(r.address + j, r.data[j]).second);
        // Check words: the first 24 bytes from the record's 'S', zeros beyond.
        bytes words = r.raw;
        // This cuts long records as well as padding short ones. A record with 3 data bytes has 13
        // raw bytes and gets 11 zeros; one with 32 data bytes is counted up to its 16th.
        words.resize(24, 0);
        for (size_t w = 0; w < 24; w += 4) {
            const uint32_t v = (uint32_t{words[w]} << 24) | (uint32_t{words[w + 1]} << 16) |
                               (uint32_t{words[w + 2]} << 8) | words[w + 3];
            sum += v;
            xor_value ^= v;
        }
    }
    // The limit is an address, so the base is taken off to get a number of bytes: 0x3000 - 0 =
    // 12288 of the 20483. This holds as long as no record that is kept runs across the limit.
    const size_t expected_size = c.limit ? c.limit - c.base : image.size();
    ASSERT_EQ(got.size(), expected_size);
    // The map has expected_size distinct addresses and each is checked to lie within that range,
    // so no byte of the image can be absent.
    for (const auto &[address, value] : got) {
        ASSERT_GE(address, c.base);
        ASSERT_LT(address - c.base, expected_size);
        ASSERT_EQ(value, static_cast<uint8_t>(image[address - c.base])) << std::hex << address;
    }
    // The end record's 8 data bytes are the sum and then the XOR, which must equal the values
    // worked out here from the decoded records.
    const bytes &check = records.back().data;
    EXPECT_EQ((uint32_t{check[0]} << 24) | (uint32_t{check[1]} << 16) | (uint32_t{check[2]} << 8) | check[3], sum);
    EXPECT_EQ((uint32_t{check[4]} << 24) | (uint32_t{check[5]} << 16) | (uint32_t{check[6]} << 8) | check[7],
              xor_value);
    // objcopy starts with a header line: the first record carries the extra 'S'.
    EXPECT_EQ(first_two, "SS");
}

INSTANTIATE_TEST_SUITE_P(files, srecord_objcopy, ::testing::ValuesIn(OBJCOPY_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
