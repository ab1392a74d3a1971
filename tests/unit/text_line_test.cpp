// The text line reader: line ends, pieces of long lines, the end of the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "transfer/text_line.h"

namespace {

constexpr char FILL = '~';

struct piece {
    std::string bytes;  // what the buffer starts with after the call
    long position;      // file position after the call
};

struct line_case {
    const char *name;
    std::string content;
    int len;
    std::vector<piece> pieces;  // successive calls, each returning 0
};

const line_case CASES[] = {
    {"CrLfThenLf", std::string("ab\r\ncd\n"), 256,
     {{std::string("ab\n\0", 4), 4}, {std::string("cd\n\0", 4), 7}}},
    {"LfFirstByte", std::string("\nxy\n"), 256, {{std::string("\n\0", 2), 1}, {std::string("xy\n\0", 4), 4}}},
    {"CrAloneIsData", std::string("a\rb\n"), 256, {{std::string("a\rb\n\0", 5), 4}}},
    {"LastLineWithoutLf", std::string("ab\nxyz"), 256, {{std::string("ab\n\0", 4), 3}, {"xyz", 6}}},
    {"LongLineInPieces", std::string("abcdefgh\n"), 3,
     {{"abc", 3}, {"def", 6}, {std::string("gh\n\0", 4), 9}}},
    // A line of exactly len bytes with its LF: the NUL goes into byte len.
    {"LineFillsLen", std::string("abc\nd"), 4, {{std::string("abc\n\0", 5), 4}, {"d", 5}}},
    // CR LF split across two pieces: the CR stays, the LF comes alone.
    {"CrLfAcrossPieces", std::string("abc\r\n"), 4, {{"abc\r", 4}, {std::string("\n\0", 2), 5}}},
};

class text_line : public tvk::test::temp_dir_test, public ::testing::WithParamInterface<line_case> {};

TEST_P(text_line, ReadsEachLineAndLeavesThePositionAtTheNext) {
    const line_case &c = GetParam();
    tvk::file_reader f{};
    ASSERT_EQ(tvk::reader_open(f, tvk::fs::system_calls, write_file("t.txt", c.content).c_str()), tvk::RESULT_OK);
    for (size_t k = 0; k < c.pieces.size(); ++k) {
        const piece &p = c.pieces[k];
        std::vector<char> buffer(static_cast<size_t>(c.len) + 1, FILL);
        long consumed = -1;
        ASSERT_EQ(tvk::read_text_line(f, buffer.data(), c.len, &consumed), tvk::RESULT_OK) << "call " << k;
        EXPECT_EQ(std::string(buffer.data(), p.bytes.size()), p.bytes) << "call " << k;
        // An unterminated piece adds no terminator behind its bytes.
        if (p.bytes.back() != '\0' && p.bytes.size() < buffer.size()) {
            EXPECT_EQ(buffer[p.bytes.size()], FILL) << "call " << k;
        }
        EXPECT_EQ(f.consumed, p.position) << "call " << k;
        EXPECT_EQ(consumed, p.position - (k == 0 ? 0 : c.pieces[k - 1].position)) << "call " << k;
    }
    // At the end: 0 and the buffer untouched.
    std::vector<char> buffer(static_cast<size_t>(c.len) + 1, FILL);
    EXPECT_EQ(tvk::read_text_line(f, buffer.data(), c.len), tvk::RESULT_OK);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), FILL));
    tvk::reader_close(f);
}

INSTANTIATE_TEST_SUITE_P(cases, text_line, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

class text_line_errors : public tvk::test::temp_dir_test {};

// A file that ends before the length it had when it was opened cannot
// deliver its lines: a read error, not a short last line.
TEST_F(text_line_errors, FileThatShrinksGivesMinusOne) {
    tvk::file_reader f{};
    ASSERT_EQ(tvk::reader_open(f, tvk::fs::system_calls, write_file("t.txt", "abc\ndef\n").c_str()), tvk::RESULT_OK);
    std::filesystem::resize_file(path("t.txt"), 2);
    char buffer[9];
    EXPECT_EQ(tvk::read_text_line(f, buffer, 8), tvk::RESULT_FAILED);
    EXPECT_EQ(tvk::read_text_line(f, buffer, 8), tvk::RESULT_FAILED) << "and stays failed";
    tvk::reader_close(f);
}

TEST_F(text_line_errors, BadArgumentsGiveMinusOne) {
    tvk::file_reader f{};
    ASSERT_EQ(tvk::reader_open(f, tvk::fs::system_calls, write_file("t.txt", "abc\n").c_str()), tvk::RESULT_OK);
    char buffer[9];
    EXPECT_EQ(tvk::read_text_line(f, nullptr, 8), tvk::RESULT_FAILED);
    EXPECT_EQ(tvk::read_text_line(f, buffer, 0), tvk::RESULT_FAILED);
    tvk::reader_close(f);
}

// Lines longer than the read buffer and many short lines come out whole and
// in order: the buffer refills between and inside lines.
TEST_F(text_line_errors, LinesAcrossBufferRefills) {
    std::string content;
    std::vector<std::string> lines;
    for (int i = 0; content.size() < 3 * tvk::READ_BUFFER_SIZE; ++i) {
        lines.push_back(std::string(static_cast<size_t>(i % 200), static_cast<char>('a' + i % 26)) + "\n");
        content += lines.back();
    }
    tvk::file_reader f{};
    ASSERT_EQ(tvk::reader_open(f, tvk::fs::system_calls, write_file("t.txt", content).c_str()), tvk::RESULT_OK);
    for (size_t k = 0; k < lines.size(); ++k) {
        char buffer[257];
        ASSERT_EQ(tvk::read_text_line(f, buffer, 256), tvk::RESULT_OK) << k;
        ASSERT_EQ(std::string(buffer), lines[k]) << k;
    }
    EXPECT_TRUE(tvk::reader_at_end(f));
    tvk::reader_close(f);
}

}  // namespace
