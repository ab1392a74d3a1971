// The send file walk: the files of a pattern in the order of the directory
// search, less directories, "." and ".." and (with kind 15) the map files,
// the same rules tvk_filesend applies; and a pattern that matches nothing.
#include "transfer/send_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

struct walked {
    std::vector<std::string> files;  // names, in walk order
    std::set<std::string> skipped;
    tvk::walk_step last;
};

class send_walk : public tvk::test::temp_dir_test {
protected:
    void SetUp() override {
        temp_dir_test::SetUp();
        for (const char *name : {"A.BIN", "B.BIN", "PROG.MOT", "PROG.MAP", "X.map"}) write_file(name, "x");
        std::filesystem::create_directory(dir() / "SUB.BIN");
    }

    walked walk(const std::string &pattern, int32_t kind) {
        walked out;
        const std::string pattern_dir = pattern.substr(0, pattern.find_last_of("/\\") + 1);
        tvk::send_walk w;
        tvk::walk_start(w, tvk::fs::system_calls, pattern.c_str(), kind);
        for (int guard = 0; guard < 100; ++guard) {
            out.last = tvk::walk_next(w);
            if (out.last == tvk::walk_step::file) {
                out.files.emplace_back(w.name);
                EXPECT_EQ(std::string(w.path), pattern_dir + w.name) << "directory of the pattern + name";
            } else if (out.last == tvk::walk_step::skipped) {
                out.skipped.insert(w.name);
            } else {
                break;
            }
        }
        tvk::walk_close(w);
        EXPECT_FALSE(tvk::fs::search_active(w.search));
        return out;
    }
};

TEST_F(send_walk, Kind15PassesOverDirectoriesAndMapFiles) {
    const walked w = walk(path("*"), 15);
    EXPECT_EQ(w.last, tvk::walk_step::end);
    EXPECT_EQ(std::set<std::string>(w.files.begin(), w.files.end()),
              (std::set<std::string>{"A.BIN", "B.BIN", "PROG.MOT", "X.map"}))
        << "only the extension MAP in upper case is a map file";
    EXPECT_TRUE(w.skipped.count("PROG.MAP"));
    EXPECT_TRUE(w.skipped.count("SUB.BIN"));
    EXPECT_EQ(walk(path("*.BIN"), 15).files.size(), 2u) << "SUB.BIN is a directory";
    EXPECT_EQ(w.files.size() + w.skipped.size(), w.skipped.count(".") + w.skipped.count("..") + 6u)
        << "every entry is either a file or passed over, once";
}

TEST_F(send_walk, OtherKindsSendMapFilesToo) {
    const walked w = walk(path("PROG.*"), 0);
    EXPECT_EQ(w.last, tvk::walk_step::end);
    EXPECT_EQ(std::set<std::string>(w.files.begin(), w.files.end()),
              (std::set<std::string>{"PROG.MOT", "PROG.MAP"}));
}

TEST_F(send_walk, FilesComeInNameOrder) {
    // Created in an order of their own: the directory's order is not the
    // walk's.
    for (const char *name : {"M.BIN", "Z.BIN", "B2.BIN", "q.BIN", "B10.BIN", "_.BIN"}) write_file(name, "x");
    const walked w = walk(path("*.BIN"), 15);
    EXPECT_EQ(w.last, tvk::walk_step::end);
    EXPECT_EQ(w.files, (std::vector<std::string>{"A.BIN", "B.BIN", "B10.BIN", "B2.BIN", "M.BIN", "Z.BIN", "_.BIN",
                                                 "q.BIN"}))
        << "ascending byte order";
}

TEST_F(send_walk, NothingMatches) {
    EXPECT_EQ(walk(path("*.XYZ"), 15).last, tvk::walk_step::none);
    EXPECT_EQ(walk(path("gone") + tvk::fs::PATH_SEPARATOR + "*.BIN", 15).last, tvk::walk_step::none);
    EXPECT_EQ(walk(std::string(300, 'x'), 15).last, tvk::walk_step::none) << "pattern beyond its buffer";
}

TEST_F(send_walk, PathThatDoesNotFitIsReportedBeforeTheSkipRules) {
    // The directory part is close to the limit: "." (which would be passed
    // over) plus any name no longer fits.
    const std::string step = std::string("d") + tvk::fs::PATH_SEPARATOR;
    std::string deep = path("");
    while (deep.size() < tvk::SEND_PATH_MAX - 4) deep += step;
    deep.resize(tvk::SEND_PATH_MAX - 3);
    if (deep.back() != tvk::fs::PATH_SEPARATOR) deep.back() = tvk::fs::PATH_SEPARATOR;
    std::filesystem::create_directories(deep);
    std::FILE *f = std::fopen((deep + "LONGNAME.BIN").c_str(), "wb");
    if (!f) GTEST_SKIP() << "the file system refuses the deep path";
    std::fclose(f);
    EXPECT_EQ(walk(deep + "*", 15).last, tvk::walk_step::too_long);
}

TEST_F(send_walk, PatternWrittenWithForwardSlashes) {
    // Windows takes '/' as a separator too, so a pattern written that way
    // walks the same directory; the path handed out keeps the caller's form.
    const std::string dir_slashes = dir().generic_string() + "/";
    const walked w = walk(dir_slashes + "*.BIN", 15);
    EXPECT_EQ(w.last, tvk::walk_step::end);
    EXPECT_EQ(w.files, (std::vector<std::string>{"A.BIN", "B.BIN"}));
}

}  // namespace
