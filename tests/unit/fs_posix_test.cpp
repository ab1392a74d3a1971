// The POSIX file-system layer: creation rules, attributes and the directory
// search of a send pattern.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(fs_posix, CreateNewWritesBinaryAndNeverOpensWhatExists) {
    fs::file f;
    ASSERT_EQ(fs::create_new(path("OUT.BIN").c_str(), f), tvk::RESULT_OK);
    EXPECT_EQ(fs::write_all(f, "a\r\nb\0", 5), tvk::RESULT_OK);
    EXPECT_EQ(fs::length(f), 5);
    EXPECT_EQ(fs::close(f), tvk::RESULT_OK);
    EXPECT_EQ(read_file(path("OUT.BIN")), std::string("a\r\nb\0", 5));

    // An existing file, a symbolic link (also one to nowhere) and a FIFO of
    // that name: none is opened, truncated or followed.
    const std::string target = write_file("TARGET", "keep");
    std::filesystem::create_symlink(target, path("LINK.BIN"));
    std::filesystem::create_symlink(path("NOWHERE"), path("DANGLING.BIN"));
    ASSERT_EQ(::mkfifo(path("PIPE.BIN").c_str(), 0600), 0);
    for (const char *name : {"OUT.BIN", "LINK.BIN", "DANGLING.BIN", "PIPE.BIN"}) {
        fs::file g;
        EXPECT_EQ(fs::create_new(path(name).c_str(), g), tvk::RESULT_EXISTS) << name;
        EXPECT_FALSE(fs::is_open(g)) << name;
    }
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(read_file(path("OUT.BIN")), std::string("a\r\nb\0", 5));
    EXPECT_FALSE(std::filesystem::exists(path("NOWHERE")));
}

TEST_F(fs_posix, CreateFailsInAMissingDirectory) {
    fs::file f;
    EXPECT_EQ(fs::create_new(path("no/such/A.BIN").c_str(), f), tvk::RESULT_FAILED);
}

TEST_F(fs_posix, OpenReadLengthRemove) {
    EXPECT_FALSE(fs::is_open(fs::open_for_read(path("GONE").c_str())));
    write_file("F.BIN", std::string(1234, 'z'));
    fs::file f = fs::open_for_read(path("F.BIN").c_str());
    ASSERT_TRUE(fs::is_open(f));
    EXPECT_EQ(fs::length(f), 1234);
    char buffer[2000];
    EXPECT_EQ(fs::read(f, buffer, 1000), 1000);
    EXPECT_EQ(fs::read(f, buffer, 1000), 234);
    EXPECT_EQ(fs::read(f, buffer, 1000), 0) << "the end";
    EXPECT_EQ(fs::write_all(f, "x", 1), tvk::RESULT_FAILED) << "read-only";
    EXPECT_EQ(fs::close(f), tvk::RESULT_OK);
    EXPECT_EQ(fs::length(fs::NO_FILE), -1);
    EXPECT_EQ(fs::remove_file(path("F.BIN").c_str()), tvk::RESULT_OK);
    EXPECT_FALSE(std::filesystem::exists(path("F.BIN")));
    EXPECT_EQ(fs::remove_file(path("F.BIN").c_str()), tvk::RESULT_FAILED);
}

TEST_F(fs_posix, OnlyRegularFilesAreOpenedForReading) {
    // A FIFO without a writer would block an open for ever; it is refused at
    // once, as a directory and a device are.
    ASSERT_EQ(::mkfifo(path("PIPE.BIN").c_str(), 0600), 0);
    std::filesystem::create_directory(path("SUB"));
    for (const std::string &p : {path("PIPE.BIN"), path("SUB"), std::string("/dev/null")})
        EXPECT_FALSE(fs::is_open(fs::open_for_read(p.c_str()))) << p;
}

TEST_F(fs_posix, KindOfANameDoesNotFollowLinks) {
    write_file("F.BIN", "x");
    std::filesystem::create_symlink(path("F.BIN"), path("LINK.BIN"));
    std::filesystem::create_directory(path("SUB"));
    ASSERT_EQ(::mkfifo(path("PIPE.BIN").c_str(), 0600), 0);
    EXPECT_EQ(fs::kind_of(path("F.BIN").c_str()), fs::entry_kind::regular);
    for (const char *name : {"LINK.BIN", "SUB", "PIPE.BIN"})
        EXPECT_EQ(fs::kind_of(path(name).c_str()), fs::entry_kind::other) << name;
    EXPECT_EQ(fs::kind_of(path("GONE").c_str()), fs::entry_kind::missing);
    std::filesystem::permissions(path("F.BIN"), std::filesystem::perms::owner_read);
    EXPECT_EQ(fs::kind_of(path("F.BIN").c_str()),
              ::geteuid() == 0 ? fs::entry_kind::regular : fs::entry_kind::read_only)
        << "root may write any file";
}

TEST_F(fs_posix, RenameReplacesTheNameNotWhatItPointsTo) {
    const std::string outside = write_file("OUTSIDE", "outside");
    std::filesystem::create_directory(path("IN"));
    std::filesystem::create_hard_link(outside, path("IN/HARD.BIN"));
    std::filesystem::create_symlink(outside, path("IN/SOFT.BIN"));
    for (const char *name : {"IN/HARD.BIN", "IN/SOFT.BIN"}) {
        write_file("IN/NEW.TMP", "new");
        EXPECT_EQ(fs::rename_replace(path("IN/NEW.TMP").c_str(), path(name).c_str()), tvk::RESULT_OK) << name;
        EXPECT_EQ(read_file(path(name)), "new") << name;
        EXPECT_FALSE(std::filesystem::is_symlink(path(name))) << name;
    }
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_NE(fs::rename_replace(path("IN/GONE.TMP").c_str(), path("IN/X.BIN").c_str()), tvk::RESULT_OK);
}

TEST_F(fs_posix, IsDirectory) {
    std::filesystem::create_directory(path("SUB"));
    write_file("F.BIN", "x");
    EXPECT_TRUE(fs::is_directory(path("SUB").c_str()));
    EXPECT_FALSE(fs::is_directory(path("F.BIN").c_str()));
    EXPECT_TRUE(fs::exists(path("F.BIN").c_str()));
    EXPECT_FALSE(fs::is_directory(path("GONE").c_str()));
    EXPECT_FALSE(fs::exists(path("GONE").c_str()));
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
