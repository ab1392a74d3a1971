// The POSIX file-system layer: creation rules and the hold on a temporary
// file, the receive's directory handle, attributes, the file-size limit and
// the directory search of a send pattern.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "platform/fs.h"

namespace {

namespace fs = tvk::fs;
using tvk::RESULT_EXISTS;
using tvk::RESULT_FAILED;
using tvk::RESULT_OK;

const fs::calls &os = fs::system_calls;

class fs_posix : public tvk::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        ASSERT_EQ(open_dir(dir().string()), RESULT_OK);
    }
    void TearDown() override {
        os.close_directory(d);
        temp_dir_test::TearDown();
    }
    tvk::result open_dir(const std::string &p) {
        os.close_directory(d);
        return os.open_directory(d, p.c_str(), p.size());
    }
    // All matches of a search, in the order returned, and how it ended.
    fs::search_result search_all(const std::string &pattern, std::vector<std::string> &names) {
        fs::search_state s{};
        char name[256];
        fs::search_result r = os.search_first(s, pattern.c_str(), name, sizeof name);
        while (r == fs::search_result::found && names.size() < 100) {
            names.emplace_back(name);
            r = os.search_next(s, name, sizeof name);
        }
        os.search_close(s);
        EXPECT_FALSE(fs::search_active(s));
        return r;
    }

    fs::directory d;
};

TEST_F(fs_posix, CreateHeldWritesBinaryAndNeverOpensWhatExists) {
    fs::file f;
    ASSERT_EQ(os.create_held(d, "OUT.BIN", f), RESULT_OK);
    EXPECT_EQ(os.write(f, "a\r\nb\0", 5), RESULT_OK);
    EXPECT_EQ(os.sync(f), RESULT_OK);
    EXPECT_EQ(os.length(f), 5);
    EXPECT_EQ(os.close(f), RESULT_OK);
    EXPECT_EQ(read_file(path("OUT.BIN")), std::string("a\r\nb\0", 5));

    // An existing file, a symbolic link (also one to nowhere) and a FIFO of
    // that name: none is opened, truncated or followed.
    const std::string target = write_file("TARGET", "keep");
    std::filesystem::create_symlink(target, path("LINK.BIN"));
    std::filesystem::create_symlink(path("NOWHERE"), path("DANGLING.BIN"));
    ASSERT_EQ(::mkfifo(path("PIPE.BIN").c_str(), 0600), 0);
    for (const char *name : {"OUT.BIN", "LINK.BIN", "DANGLING.BIN", "PIPE.BIN"}) {
        fs::file g;
        EXPECT_EQ(os.create_held(d, name, g), RESULT_EXISTS) << name;
        EXPECT_FALSE(fs::is_open(g)) << name;
    }
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_EQ(read_file(path("OUT.BIN")), std::string("a\r\nb\0", 5));
    EXPECT_FALSE(std::filesystem::exists(path("NOWHERE")));
}

TEST_F(fs_posix, DirectoryThatCannotBeOpened) {
    write_file("F.BIN", "x");
    const std::string p = path("F.BIN");
    for (const std::string &bad : {path("gone"), p, std::string()}) EXPECT_EQ(open_dir(bad), RESULT_FAILED) << bad;
    EXPECT_FALSE(fs::is_open(d));
    // Only the first path_len bytes name it: what follows is not read.
    const std::string longer = dir().string() + "\nmore";
    EXPECT_EQ(os.open_directory(d, longer.c_str(), dir().string().size()), RESULT_OK);
}

// A held file is the mark of a live receive: a sweep does not remove it, in
// this process or in another (flock binds open files, not processes); once
// it is closed, it is stale and goes.
TEST_F(fs_posix, OnlyAFileThatIsNotHeldIsRemovedBySweep) {
    fs::file held;
    ASSERT_EQ(os.create_held(d, ".tvk00000001.tmp", held), RESULT_OK);
    EXPECT_FALSE(os.remove_unheld(d, ".tvk00000001.tmp"));
    EXPECT_TRUE(std::filesystem::exists(path(".tvk00000001.tmp")));

    // Held by another process (as a receive there holds it).
    write_file(".tvk00000002.tmp", "other");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path(".tvk00000002.tmp").c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_FALSE(os.remove_unheld(d, ".tvk00000002.tmp"));
    EXPECT_TRUE(std::filesystem::exists(path(".tvk00000002.tmp")));
    ::kill(child, SIGKILL);  // its hold ends with it
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(os.remove_unheld(d, ".tvk00000002.tmp"));
    EXPECT_FALSE(std::filesystem::exists(path(".tvk00000002.tmp")));
    ::close(ready[0]);
    ::close(ready[1]);

    // Closed: no longer held.
    EXPECT_EQ(os.close(held), RESULT_OK);
    EXPECT_TRUE(os.remove_unheld(d, ".tvk00000001.tmp"));
    EXPECT_FALSE(std::filesystem::exists(path(".tvk00000001.tmp")));

    // Never a directory, a link or what it points to.
    std::filesystem::create_directory(path(".tvk00000003.tmp"));
    const std::string target = write_file("TARGET", "keep");
    std::filesystem::create_symlink(target, path(".tvk00000004.tmp"));
    EXPECT_FALSE(os.remove_unheld(d, ".tvk00000003.tmp"));
    EXPECT_FALSE(os.remove_unheld(d, ".tvk00000004.tmp"));
    EXPECT_TRUE(std::filesystem::is_directory(path(".tvk00000003.tmp")));
    EXPECT_TRUE(std::filesystem::is_symlink(path(".tvk00000004.tmp")));
    EXPECT_EQ(read_file(target), "keep");
}

// Every step after the directory's open names files relative to it: the
// directory renamed and a link put at its old path change nothing about
// where the files go.
TEST_F(fs_posix, FilesGoWhereTheDirectoryWasOpenedWhateverHappensToItsPath) {
    fs::file f;
    ASSERT_EQ(os.create_held(d, ".tvk00000001.tmp", f), RESULT_OK);
    ASSERT_EQ(os.write(f, "data", 4), RESULT_OK);
    const std::filesystem::path moved = dir().string() + "-moved", elsewhere = dir().string() + "-elsewhere";
    std::filesystem::rename(dir(), moved);
    std::filesystem::create_directory(elsewhere);
    std::filesystem::create_symlink(elsewhere, dir());
    EXPECT_EQ(os.kind_of(d, ".tvk00000001.tmp"), fs::entry_kind::regular);
    EXPECT_EQ(os.rename_held(d, f, ".tvk00000001.tmp", "A.BIN"), RESULT_OK);
    EXPECT_EQ(os.sync_directory(d), RESULT_OK);
    EXPECT_EQ(os.close(f), RESULT_OK);
    fs::file g;
    ASSERT_EQ(os.create_held(d, ".tvk00000002.tmp", g), RESULT_OK);
    EXPECT_EQ(os.remove_held(d, g, ".tvk00000002.tmp"), RESULT_OK);
    EXPECT_EQ(os.close(g), RESULT_OK);

    std::vector<std::string> in_moved, in_elsewhere;
    for (const auto &e : std::filesystem::directory_iterator(moved)) in_moved.push_back(e.path().filename());
    for (const auto &e : std::filesystem::directory_iterator(elsewhere)) in_elsewhere.push_back(e.path().filename());
    EXPECT_EQ(in_moved, std::vector<std::string>{"A.BIN"});
    EXPECT_TRUE(in_elsewhere.empty());
    EXPECT_EQ(read_file((moved / "A.BIN").string()), "data");
    std::filesystem::remove(dir());
    std::filesystem::rename(moved, dir());
    std::filesystem::remove_all(elsewhere);
}

TEST_F(fs_posix, OpenReadLength) {
    EXPECT_FALSE(fs::is_open(os.open_for_read(path("GONE").c_str())));
    write_file("F.BIN", std::string(1234, 'z'));
    fs::file f = os.open_for_read(path("F.BIN").c_str());
    ASSERT_TRUE(fs::is_open(f));
    EXPECT_EQ(os.length(f), 1234);
    char buffer[2000];
    EXPECT_EQ(os.read(f, buffer, 1000), 1000);
    EXPECT_EQ(os.read(f, buffer, 1000), 234);
    EXPECT_EQ(os.read(f, buffer, 1000), 0) << "the end";
    EXPECT_NE(os.write(f, "x", 1), RESULT_OK) << "read-only";
    EXPECT_EQ(os.close(f), RESULT_OK);
    EXPECT_EQ(os.length(fs::NO_FILE), -1);
}

TEST_F(fs_posix, OnlyRegularFilesAreOpenedForReading) {
    // A FIFO without a writer would block an open for ever; it is refused at
    // once, as a directory and a device are.
    ASSERT_EQ(::mkfifo(path("PIPE.BIN").c_str(), 0600), 0);
    std::filesystem::create_directory(path("SUB"));
    for (const std::string &p : {path("PIPE.BIN"), path("SUB"), std::string("/dev/null")})
        EXPECT_FALSE(fs::is_open(os.open_for_read(p.c_str()))) << p;
}

TEST_F(fs_posix, KindOfANameDoesNotFollowLinks) {
    write_file("F.BIN", "x");
    std::filesystem::create_symlink(path("F.BIN"), path("LINK.BIN"));
    std::filesystem::create_directory(path("SUB"));
    ASSERT_EQ(::mkfifo(path("PIPE.BIN").c_str(), 0600), 0);
    EXPECT_EQ(os.kind_of(d, "F.BIN"), fs::entry_kind::regular);
    for (const char *name : {"LINK.BIN", "SUB", "PIPE.BIN"}) EXPECT_EQ(os.kind_of(d, name), fs::entry_kind::other) << name;
    EXPECT_EQ(os.kind_of(d, "GONE"), fs::entry_kind::missing);
    std::filesystem::permissions(path("F.BIN"), std::filesystem::perms::owner_read);
    EXPECT_EQ(os.kind_of(d, "F.BIN"), ::geteuid() == 0 ? fs::entry_kind::regular : fs::entry_kind::read_only)
        << "root may write any file";
}

TEST_F(fs_posix, RenameReplacesTheNameNotWhatItPointsTo) {
    const std::string outside = write_file("OUTSIDE", "outside");
    std::filesystem::create_directory(path("IN"));
    std::filesystem::create_hard_link(outside, path("IN/HARD.BIN"));
    std::filesystem::create_symlink(outside, path("IN/SOFT.BIN"));
    ASSERT_EQ(open_dir(path("IN")), RESULT_OK);
    for (const char *name : {"HARD.BIN", "SOFT.BIN"}) {
        fs::file f;
        ASSERT_EQ(os.create_held(d, "NEW.TMP", f), RESULT_OK);
        ASSERT_EQ(os.write(f, "new", 3), RESULT_OK);
        EXPECT_EQ(os.rename_held(d, f, "NEW.TMP", name), RESULT_OK) << name;
        os.close(f);
        EXPECT_EQ(read_file(path(std::string("IN/") + name)), "new") << name;
        EXPECT_FALSE(std::filesystem::is_symlink(path(std::string("IN/") + name))) << name;
    }
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_NE(os.rename_held(d, fs::NO_FILE, "GONE.TMP", "X.BIN"), RESULT_OK);
}

// A file-size limit makes the write fail before it is made, whatever the
// signal's disposition: the default one would end the process.
TEST_F(fs_posix, WritePastTheFileSizeLimitFailsWithoutTheSignal) {
    fs::file f;
    ASSERT_EQ(os.create_held(d, "BIG.BIN", f), RESULT_OK);
    const std::string block(1000, 'b');
    // In a child process: the limit and the signal's disposition are the
    // process's.
    const auto writes_under_a_limit = [&] {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{2500, 2500};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = os.write(f, block.data(), block.size()) == RESULT_OK &&
                        os.write(f, block.data(), block.size()) == RESULT_OK &&  // 2000: within the limit
                        os.write(f, block.data(), block.size()) != RESULT_OK &&  // 3000: past it, refused
                        os.length(f) == 2000 &&                                   // nothing of it written
                        os.write(f, block.data(), 500) == RESULT_OK;              // up to it exactly
        ::_exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(writes_under_a_limit(), ::testing::ExitedWithCode(0), "");
    os.close(f);
}

TEST_F(fs_posix, ExistsAndIsDirectory) {
    std::filesystem::create_directory(path("SUB"));
    write_file("F.BIN", "x");
    EXPECT_TRUE(os.is_directory(path("SUB").c_str()));
    EXPECT_FALSE(os.is_directory(path("F.BIN").c_str()));
    EXPECT_TRUE(os.exists(path("F.BIN").c_str()));
    EXPECT_FALSE(os.is_directory(path("GONE").c_str()));
    EXPECT_FALSE(os.exists(path("GONE").c_str()));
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

// More entries than one read of the search's buffer takes, read again from
// the start; and the same search within the held directory.
TEST_F(fs_posix, SearchReadsEveryEntryOfALargeDirectoryAndStartsAgain) {
    std::vector<std::string> made;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "FILE%04d.BIN", i);
        write_file(name, "x");
        made.emplace_back(name);
    }
    write_file("OTHER.TXT", "x");
    fs::search_state s{};
    char name[256];
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::string> names;
        fs::search_result r = pass == 0 ? os.search_in(s, d, "*.BIN", name, sizeof name)
                                        : os.search_rewind(s, name, sizeof name);
        for (; r == fs::search_result::found; r = os.search_next(s, name, sizeof name)) names.emplace_back(name);
        EXPECT_EQ(r, fs::search_result::end);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, made) << "pass " << pass;
    }
    EXPECT_TRUE(fs::search_active(s));
    os.search_close(s);
    EXPECT_FALSE(fs::search_active(s));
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
    // A search never started holds nothing, and closing it closes nothing.
    fs::search_state never{};
    EXPECT_FALSE(fs::search_active(never));
    os.search_close(never);
    EXPECT_NE(::fcntl(0, F_GETFD), -1) << "standard input is still open";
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
    fs::search_result r = os.search_first(s, path("*.BIN").c_str(), name, sizeof name);
    while (r == fs::search_result::found) {
        names.emplace_back(name);
        r = os.search_next(s, name, sizeof name);
    }
    os.search_close(s);
    EXPECT_EQ(r, fs::search_result::end);
    EXPECT_EQ(names, std::vector<std::string>{"S.BIN"});
}

}  // namespace
