// The text line reader: line ends, pieces of long lines, the end of the file.
#include <gtest/gtest.h>

#include <cstdio>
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
    std::FILE *f = std::fopen(write_file("t.txt", c.content).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    for (size_t k = 0; k < c.pieces.size(); ++k) {
        const piece &p = c.pieces[k];
        std::vector<char> buffer(static_cast<size_t>(c.len) + 1, FILL);
        ASSERT_EQ(tvk::read_text_line(f, buffer.data(), c.len), 0) << "call " << k;
        EXPECT_EQ(std::string(buffer.data(), p.bytes.size()), p.bytes) << "call " << k;
        // An unterminated piece adds no terminator behind its bytes.
        if (p.bytes.back() != '\0' && p.bytes.size() < buffer.size()) {
            EXPECT_EQ(buffer[p.bytes.size()], FILL) << "call " << k;
        }
        EXPECT_EQ(std::ftell(f), p.position) << "call " << k;
    }
    // At the end: 0 and the buffer untouched.
    std::vector<char> buffer(static_cast<size_t>(c.len) + 1, FILL);
    EXPECT_EQ(tvk::read_text_line(f, buffer.data(), c.len), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), FILL));
    std::fclose(f);
}

INSTANTIATE_TEST_SUITE_P(cases, text_line, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

class text_line_errors : public tvk::test::temp_dir_test {};

TEST_F(text_line_errors, ReadErrorGivesMinusOne) {
    write_file("t.txt", "abc\n");
    std::FILE *f = std::fopen(path("t.txt").c_str(), "ab");  // not readable
    ASSERT_NE(f, nullptr);
    char buffer[9];
    EXPECT_EQ(tvk::read_text_line(f, buffer, 8), -1);
    std::fclose(f);
}

TEST_F(text_line_errors, BadArgumentsGiveMinusOne) {
    std::FILE *f = std::fopen(write_file("t.txt", "abc\n").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[9];
    EXPECT_EQ(tvk::read_text_line(nullptr, buffer, 8), -1);
    EXPECT_EQ(tvk::read_text_line(f, nullptr, 8), -1);
    EXPECT_EQ(tvk::read_text_line(f, buffer, 0), -1);
    std::fclose(f);
}

}  // namespace
