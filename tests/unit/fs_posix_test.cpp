// The POSIX file-system layer: creation rules, attributes and the directory
// search of a send pattern.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "platform/fs.h"

namespace {

namespace fs = tvk::fs;

class fs_posix : public tvk::test::temp_dir_test {
protected:
    // All matches of a search, in the order returned, and how it ended.
    fs::search_result search_all(const std::string &pattern, std::vector<std::string> &names) {
        fs::search_state s{};
        char name[256];
        fs::search_result r = fs::search_first(s, pattern.c_str(), name, sizeof name);
        while (r == fs::search_result::found && names.size() < 100) {
            names.emplace_back(name);
            r = fs::search_next(s, name, sizeof name);
        }
        fs::search_close(s);
        EXPECT_FALSE(fs::search_active(s));
        return r;
    }
};

TEST_F(fs_posix, CreateTruncatesAndWritesBinary) {
    write_file("OUT.BIN", "old content that is longer");
    std::FILE *f = fs::create_for_write(path("OUT.BIN").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite("a\r\nb\0", 1, 5, f), 5u);
    std::fclose(f);
    EXPECT_EQ(read_file(path("OUT.BIN")), std::string("a\r\nb\0", 5));
}

TEST_F(fs_posix, CreateRefusesASymbolicLink) {
    const std::string target = write_file("TARGET", "keep");
    std::filesystem::create_symlink(target, path("LINK.BIN"));
    EXPECT_EQ(fs::create_for_write(path("LINK.BIN").c_str()), nullptr);
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(fs_posix, CreateFailsInAMissingDirectory) {
    EXPECT_EQ(fs::create_for_write(path("no/such/A.BIN").c_str()), nullptr);
}

TEST_F(fs_posix, OpenLengthRemove) {
    EXPECT_EQ(fs::open_for_read(path("GONE").c_str()), nullptr);
    write_file("F.BIN", std::string(1234, 'z'));
    std::FILE *f = fs::open_for_read(path("F.BIN").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fs::file_length(f), 1234);
    char c;
    EXPECT_EQ(std::fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(std::fwrite(&c, 1, 1, f), 0u);  // read-only
    std::fclose(f);
    EXPECT_EQ(fs::file_length(nullptr), -1);
    EXPECT_EQ(fs::remove_file(path("F.BIN").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(path("F.BIN")));
    EXPECT_EQ(fs::remove_file(path("F.BIN").c_str()), -1);
}

TEST_F(fs_posix, IsDirectory) {
    std::filesystem::create_directory(path("SUB"));
    write_file("F.BIN", "x");
    EXPECT_EQ(fs::is_directory(path("SUB").c_str()), 1);
    EXPECT_EQ(fs::is_directory(path("F.BIN").c_str()), 0);
    EXPECT_EQ(fs::is_directory(path("GONE").c_str()), -1);
}

TEST_F(fs_posix, SearchMatchesTheLastComponentCaseSensitively) {
    for (const char *n : {"A.BIN", "B.BIN", "a.bin", "C.MOT", "AB.BIN"}) write_file(n, "x");
    std::filesystem::create_directory(path("D.BIN"));

    struct search_case {
        const char *mask;
        std::vector<std::string> expected;  // in any order
    };
    const search_case CASES[] = {
        {"*.BIN", {"A.BIN", "B.BIN", "AB.BIN", "D.BIN"}},
        {"?.BIN", {"A.BIN", "B.BIN", "D.BIN"}},
        {"[AB].BIN", {"A.BIN", "B.BIN"}},
        {"*.bin", {"a.bin"}},
        {"C.MOT", {"C.MOT"}},
        {"*.*", {".", "..", "A.BIN", "B.BIN", "a.bin", "C.MOT", "AB.BIN", "D.BIN"}},
    };
    for (const search_case &c : CASES) {
        std::vector<std::string> names;
        EXPECT_EQ(search_all(path(c.mask), names), fs::search_result::end) << c.mask;
        std::vector<std::string> sorted = names, expected = c.expected;
        std::sort(sorted.begin(), sorted.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sorted, expected) << c.mask;
    }
}

TEST_F(fs_posix, SearchWithoutMatchOrDirectory) {
    write_file("A.BIN", "x");
    std::vector<std::string> names;
    EXPECT_EQ(search_all(path("*.MOT"), names), fs::search_result::end);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(search_all(path("gone/*.BIN"), names), fs::search_result::error);
    EXPECT_EQ(search_all(path("A.BIN/*"), names), fs::search_result::error);
    EXPECT_EQ(search_all("/" + std::string(300, 'x') + "/*", names), fs::search_result::error);
    EXPECT_TRUE(names.empty());
}

TEST_F(fs_posix, PatternWithoutDirectorySearchesTheCurrentDirectory) {
    write_file("A.BIN", "x");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir());
    std::vector<std::string> names;
    const fs::search_result r = search_all("*.BIN", names);
    std::filesystem::current_path(previous);
    EXPECT_EQ(r, fs::search_result::end);
    EXPECT_EQ(names, std::vector<std::string>{"A.BIN"});
}

TEST_F(fs_posix, NameThatDoesNotFitTheCallersBufferIsNotHandedBack) {
    write_file("LONGER.BIN", "x");
    write_file("S.BIN", "x");
    fs::search_state s{};
    char name[6];  // "S.BIN" and its NUL, not "LONGER.BIN"
    std::vector<std::string> names;
    fs::search_result r = fs::search_first(s, path("*.BIN").c_str(), name, sizeof name);
    while (r == fs::search_result::found) {
        names.emplace_back(name);
        r = fs::search_next(s, name, sizeof name);
    }
    fs::search_close(s);
    EXPECT_EQ(r, fs::search_result::end);
    EXPECT_EQ(names, std::vector<std::string>{"S.BIN"});
}

}  // namespace
