// The Win32 file-system layer: the directory search
// of a send pattern with its end and error cases, the directory test, and
// binary streams. Runs under Wine in a fresh directory below the temp path.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/fs.h"

namespace tvk::fs {
namespace {

// A fresh directory holding A.BIN, B.BIN, PROG.MOT and a subdirectory SUB.
class fs_dir : public ::testing::Test {
protected:
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
        char unique[MAX_PATH];
        ASSERT_NE(GetTempFileNameA(temp, "tvk", 0, unique), 0u);
        DeleteFileA(unique);  // the name, as a directory
        ASSERT_TRUE(CreateDirectoryA(unique, nullptr));
        dir_ = unique;
        for (const char *name : {"A.BIN", "B.BIN", "PROG.MOT"}) write(name, "data");
        ASSERT_TRUE(CreateDirectoryA(path("SUB").c_str(), nullptr));
    }
    void TearDown() override {
        WIN32_FIND_DATAA d;
        HANDLE h = FindFirstFileA(path("*").c_str(), &d);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::string p = path(d.cFileName);
                if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    if (std::string(d.cFileName) != "." && std::string(d.cFileName) != "..")
                        RemoveDirectoryA(p.c_str());
                } else {
                    DeleteFileA(p.c_str());
                }
            } while (FindNextFileA(h, &d));
            FindClose(h);
        }
        RemoveDirectoryA(dir_.c_str());
    }
    std::string path(const std::string &name) const { return dir_ + "\\" + name; }
    void write(const std::string &name, const std::string &bytes) const {
        std::FILE *f = std::fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Every name the search yields for a pattern, or "!error" on an error.
    std::multiset<std::string> all_matches(const std::string &pattern) const {
        std::multiset<std::string> names;
        search_state s{};
        char name[256];
        search_result r = search_first(s, pattern.c_str(), name, sizeof name);
        while (r == search_result::found) {
            names.insert(name);
            r = search_next(s, name, sizeof name);
        }
        if (r == search_result::error) names.insert("!error");
        search_close(s);
        EXPECT_FALSE(search_active(s));
        return names;
    }
    std::string dir_;
};

TEST_F(fs_dir, SearchYieldsEveryMatchThenEnds) {
    EXPECT_EQ(all_matches(path("*.BIN")), (std::multiset<std::string>{"A.BIN", "B.BIN"}));
    EXPECT_EQ(all_matches(path("*.*")),
              (std::multiset<std::string>{".", "..", "A.BIN", "B.BIN", "PROG.MOT", "SUB"}));
    // FindFirstFileA matches without regard to case.
    EXPECT_EQ(all_matches(path("prog.mot")), (std::multiset<std::string>{"PROG.MOT"}));
}

TEST_F(fs_dir, SearchWithoutAMatchEndsAtOnce) {
    search_state s{};
    char name[256] = "unchanged";
    EXPECT_EQ(search_first(s, path("*.XYZ").c_str(), name, sizeof name), search_result::end);
    EXPECT_FALSE(search_active(s));
    search_close(s);  // harmless without a search
}

TEST_F(fs_dir, SearchInAMissingDirectoryIsNoMatch) {
    search_state s{};
    char name[256];
    const search_result r = search_first(s, path("NOPE\\*.BIN").c_str(), name, sizeof name);
    EXPECT_NE(r, search_result::found);
    EXPECT_FALSE(search_active(s));
}

TEST_F(fs_dir, NameThatDoesNotFitTheBufferIsPassedOver) {
    search_state s{};
    char small[6];  // "A.BIN" fits with its NUL, "PROG.MOT" does not
    std::multiset<std::string> names;
    search_result r = search_first(s, path("*.*").c_str(), small, sizeof small);
    while (r == search_result::found) {
        names.insert(small);
        r = search_next(s, small, sizeof small);
    }
    search_close(s);
    EXPECT_EQ(r, search_result::end);
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "A.BIN", "B.BIN", "SUB"}));
}

TEST_F(fs_dir, DirectoryTest) {
    EXPECT_TRUE(is_directory(path("SUB").c_str()));
    EXPECT_TRUE(is_directory(dir_.c_str()));
    EXPECT_FALSE(is_directory(path("A.BIN").c_str()));
    EXPECT_TRUE(exists(path("A.BIN").c_str()));
    EXPECT_FALSE(is_directory(path("MISSING").c_str()));
    EXPECT_FALSE(exists(path("MISSING").c_str()));
}

TEST_F(fs_dir, FilesAreBinary) {
    // Line ends and ^Z must pass unchanged in both directions.
    const std::string bytes("a\nb\r\n\x1a" "c", 7);
    file out;
    ASSERT_EQ(create_new(path("RAW.BIN").c_str(), out), RESULT_OK);
    ASSERT_EQ(write_all(out, bytes.data(), bytes.size()), RESULT_OK);
    EXPECT_EQ(length(out), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(close(out), RESULT_OK);

    file in = open_for_read(path("RAW.BIN").c_str());
    ASSERT_TRUE(is_open(in));
    char back[16] = {};
    ASSERT_EQ(read(in, back, 2), 2);
    EXPECT_EQ(length(in), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(read(in, back + 2, sizeof back - 2), static_cast<int64_t>(bytes.size() - 2));
    EXPECT_EQ(read(in, back, sizeof back), 0) << "the end";
    EXPECT_EQ(std::string(back, bytes.size()), bytes);
    EXPECT_EQ(close(in), RESULT_OK);
}

TEST_F(fs_dir, CreateNewNeverOpensWhatExists) {
    write("OLD.BIN", "0123456789");
    file f;
    EXPECT_EQ(create_new(path("OLD.BIN").c_str(), f), RESULT_EXISTS);
    EXPECT_EQ(create_new(path("SUB").c_str(), f), RESULT_EXISTS);
    EXPECT_FALSE(is_open(f));
    EXPECT_EQ(create_new(path("NOPE\\X.BIN").c_str(), f), RESULT_FAILED);
    file in = open_for_read(path("OLD.BIN").c_str());
    EXPECT_EQ(length(in), 10) << "not truncated";
    close(in);
}

TEST_F(fs_dir, OnlyFilesOnDiskAreOpenedForReading) {
    EXPECT_FALSE(is_open(open_for_read(path("SUB").c_str())));
    EXPECT_FALSE(is_open(open_for_read("NUL")));
    EXPECT_FALSE(is_open(open_for_read(path("MISSING").c_str())));
    EXPECT_EQ(length(NO_FILE), -1);
}

TEST_F(fs_dir, RenameReplacesAndRemoveDeletes) {
    write("OLD.BIN", "0123456789");
    write("NEW.TMP", "new");
    EXPECT_EQ(rename_replace(path("NEW.TMP").c_str(), path("OLD.BIN").c_str()), RESULT_OK);
    file in = open_for_read(path("OLD.BIN").c_str());
    EXPECT_EQ(length(in), 3);
    close(in);
    EXPECT_FALSE(is_open(open_for_read(path("NEW.TMP").c_str())));
    EXPECT_NE(rename_replace(path("NEW.TMP").c_str(), path("X.BIN").c_str()), RESULT_OK);
    EXPECT_EQ(remove_file(path("OLD.BIN").c_str()), RESULT_OK);
    EXPECT_FALSE(is_open(open_for_read(path("OLD.BIN").c_str())));
    EXPECT_NE(remove_file(path("OLD.BIN").c_str()), RESULT_OK);
}

TEST_F(fs_dir, KindOfAName) {
    EXPECT_EQ(kind_of(path("A.BIN").c_str()), entry_kind::regular);
    EXPECT_EQ(kind_of(path("SUB").c_str()), entry_kind::other);
    EXPECT_EQ(kind_of(path("MISSING").c_str()), entry_kind::missing);
    ASSERT_TRUE(SetFileAttributesA(path("B.BIN").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(kind_of(path("B.BIN").c_str()), entry_kind::read_only);
    SetFileAttributesA(path("B.BIN").c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace tvk::fs
