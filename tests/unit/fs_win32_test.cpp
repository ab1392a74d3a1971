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

const calls &os = system_calls;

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
        search_result r = os.search_first(s, pattern.c_str(), name, sizeof name);
        while (r == search_result::found) {
            names.insert(name);
            r = os.search_next(s, name, sizeof name);
        }
        if (r == search_result::error) names.insert("!error");
        os.search_close(s);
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
    EXPECT_EQ(os.search_first(s, path("*.XYZ").c_str(), name, sizeof name), search_result::end);
    EXPECT_FALSE(search_active(s));
    os.search_close(s);  // harmless without a search
}

TEST_F(fs_dir, SearchInAMissingDirectoryIsNoMatch) {
    search_state s{};
    char name[256];
    const search_result r = os.search_first(s, path("NOPE\\*.BIN").c_str(), name, sizeof name);
    EXPECT_NE(r, search_result::found);
    EXPECT_FALSE(search_active(s));
}

TEST_F(fs_dir, NameThatDoesNotFitTheBufferIsPassedOver) {
    search_state s{};
    char small[6];  // "A.BIN" fits with its NUL, "PROG.MOT" does not
    std::multiset<std::string> names;
    search_result r = os.search_first(s, path("*.*").c_str(), small, sizeof small);
    while (r == search_result::found) {
        names.insert(small);
        r = os.search_next(s, small, sizeof small);
    }
    os.search_close(s);
    EXPECT_EQ(r, search_result::end);
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "A.BIN", "B.BIN", "SUB"}));
}

TEST_F(fs_dir, DirectoryTest) {
    EXPECT_TRUE(os.is_directory(path("SUB").c_str()));
    EXPECT_TRUE(os.is_directory(dir_.c_str()));
    EXPECT_FALSE(os.is_directory(path("A.BIN").c_str()));
    EXPECT_TRUE(os.exists(path("A.BIN").c_str()));
    EXPECT_FALSE(os.is_directory(path("MISSING").c_str()));
    EXPECT_FALSE(os.exists(path("MISSING").c_str()));
}

// The receive's directory, held: its files by name within it.
class fs_held_dir : public fs_dir {
protected:
    void SetUp() override {
        fs_dir::SetUp();
        ASSERT_EQ(os.open_directory(d, dir_.c_str(), dir_.size()), RESULT_OK);
    }
    void TearDown() override {
        os.close_directory(d);
        fs_dir::TearDown();
    }
    directory d;
};

TEST_F(fs_held_dir, FilesAreBinary) {
    // Line ends and ^Z must pass unchanged in both directions.
    const std::string bytes("a\nb\r\n\x1a" "c", 7);
    file out;
    ASSERT_EQ(os.create_held(d, "RAW.BIN", out), RESULT_OK);
    ASSERT_EQ(os.write(out, bytes.data(), bytes.size()), RESULT_OK);
    EXPECT_EQ(os.sync(out), RESULT_OK);
    EXPECT_EQ(os.length(out), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(os.close(out), RESULT_OK);

    file in = os.open_for_read(path("RAW.BIN").c_str());
    ASSERT_TRUE(is_open(in));
    char back[16] = {};
    ASSERT_EQ(os.read(in, back, 2), 2);
    EXPECT_EQ(os.length(in), static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(os.read(in, back + 2, sizeof back - 2), static_cast<int64_t>(bytes.size() - 2));
    EXPECT_EQ(os.read(in, back, sizeof back), 0) << "the end";
    EXPECT_EQ(std::string(back, bytes.size()), bytes);
    EXPECT_EQ(os.close(in), RESULT_OK);
}

TEST_F(fs_held_dir, CreateHeldNeverOpensWhatExists) {
    write("OLD.BIN", "0123456789");
    file f;
    EXPECT_EQ(os.create_held(d, "OLD.BIN", f), RESULT_EXISTS);
    EXPECT_EQ(os.create_held(d, "SUB", f), RESULT_EXISTS);
    EXPECT_FALSE(is_open(f));
    EXPECT_EQ(os.create_held(d, "NOPE\\X.BIN", f), RESULT_FAILED);
    file in = os.open_for_read(path("OLD.BIN").c_str());
    EXPECT_EQ(os.length(in), 10) << "not truncated";
    os.close(in);
}

TEST_F(fs_held_dir, DirectoryThatCannotBeOpened) {
    directory other;
    const std::string file_path = path("A.BIN");
    EXPECT_EQ(os.open_directory(other, file_path.c_str(), file_path.size()), RESULT_FAILED);
    const std::string missing = path("NOPE");
    EXPECT_EQ(os.open_directory(other, missing.c_str(), missing.size()), RESULT_FAILED);
    EXPECT_EQ(os.open_directory(other, "", 0), RESULT_FAILED);
    EXPECT_FALSE(is_open(other));
}

TEST_F(fs_dir, OnlyFilesOnDiskAreOpenedForReading) {
    EXPECT_FALSE(is_open(os.open_for_read(path("SUB").c_str())));
    EXPECT_FALSE(is_open(os.open_for_read("NUL")));
    EXPECT_FALSE(is_open(os.open_for_read(path("MISSING").c_str())));
    EXPECT_EQ(os.length(NO_FILE), -1);
}

// The held file takes its name through its own handle, replacing a file of
// that name; one that fails is removed through its handle.
TEST_F(fs_held_dir, RenameReplacesAndRemoveDeletes) {
    write("OLD.BIN", "0123456789");
    file f;
    ASSERT_EQ(os.create_held(d, "NEW.TMP", f), RESULT_OK);
    ASSERT_EQ(os.write(f, "new", 3), RESULT_OK);
    EXPECT_EQ(os.rename_held(d, f, "NEW.TMP", "OLD.BIN"), RESULT_OK);
    EXPECT_EQ(os.sync_directory(d), RESULT_OK);
    EXPECT_EQ(os.close(f), RESULT_OK);
    file in = os.open_for_read(path("OLD.BIN").c_str());
    EXPECT_EQ(os.length(in), 3);
    os.close(in);
    EXPECT_FALSE(is_open(os.open_for_read(path("NEW.TMP").c_str())));

    file g;
    ASSERT_EQ(os.create_held(d, "GONE.TMP", g), RESULT_OK);
    EXPECT_EQ(os.remove_held(d, g, "GONE.TMP"), RESULT_OK);
    EXPECT_EQ(os.close(g), RESULT_OK);
    EXPECT_FALSE(os.exists(path("GONE.TMP").c_str()));
}

// What a held file and a held directory keep from other programs: the
// temporary file of a live receive cannot be removed (a sweep leaves it),
// the directory cannot be renamed away under the receive.
TEST_F(fs_held_dir, HeldFileAndDirectoryStayWhereTheyAre) {
    file f;
    ASSERT_EQ(os.create_held(d, ".tvk00000001.tmp", f), RESULT_OK);
    EXPECT_FALSE(os.remove_unheld(d, ".tvk00000001.tmp"));
    EXPECT_FALSE(DeleteFileA(path(".tvk00000001.tmp").c_str()));
    EXPECT_FALSE(MoveFileA(dir_.c_str(), (dir_ + "-moved").c_str())) << "the held directory was moved";
    EXPECT_EQ(os.close(f), RESULT_OK);
    EXPECT_TRUE(os.remove_unheld(d, ".tvk00000001.tmp"));
    EXPECT_FALSE(os.exists(path(".tvk00000001.tmp").c_str()));
}

TEST_F(fs_held_dir, KindOfAName) {
    EXPECT_EQ(os.kind_of(d, "A.BIN"), entry_kind::regular);
    EXPECT_EQ(os.kind_of(d, "SUB"), entry_kind::other);
    EXPECT_EQ(os.kind_of(d, "MISSING"), entry_kind::missing);
    ASSERT_TRUE(SetFileAttributesA(path("B.BIN").c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(os.kind_of(d, "B.BIN"), entry_kind::read_only);
    SetFileAttributesA(path("B.BIN").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A search within the held directory.
TEST_F(fs_held_dir, SearchInTheHeldDirectory) {
    search_state s{};
    char name[256];
    std::multiset<std::string> names;
    for (search_result r = os.search_in(s, d, "*.BIN", name, sizeof name); r == search_result::found;
         r = os.search_next(s, name, sizeof name))
        names.insert(name);
    os.search_close(s);
    EXPECT_EQ(names, (std::multiset<std::string>{"A.BIN", "B.BIN"}));
}

}  // namespace
}  // namespace tvk::fs
