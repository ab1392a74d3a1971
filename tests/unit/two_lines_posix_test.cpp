// Two lines at once in one process, on two threads, each on its own
// pseudo-terminal with its own emulated stations: a poll, a receive with
// progress, a send and a disconnect on each. Each line's record (results,
// error words, records, progress, files and every byte on its line) is
// identical to the same session run alone. Built again under
// ThreadSanitizer (-DTVK_TSAN=ON), where any data race between the lines is
// a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tarvik32.h"
#include "tarvik32_line.h"
#include "tests/support/line_session.h"

namespace tvk::test {
namespace {

struct line_handle {
    tvk_line *h = tvk_line_new();
    ~line_handle() { tvk_line_free(h); }
};

session_record alone(tvk_line *h, unsigned seed) {
    line_session s(h, seed);
    EXPECT_TRUE(s.ok());
    return s.run();
}

void expect_same(const session_record &together, const session_record &by_itself, const char *which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(together.results, (std::vector<int32_t>{0, 0, 0, 0, 3, 0, 0, 0, 0}));
    EXPECT_EQ(together.results, by_itself.results);
    EXPECT_EQ(together.error_words, by_itself.error_words);
    ASSERT_EQ(together.answers.size(), by_itself.answers.size());
    for (size_t i = 0; i < together.answers.size(); ++i)
        EXPECT_EQ(std::memcmp(&together.answers[i], &by_itself.answers[i], sizeof(tvk_cinf)), 0) << i;
    EXPECT_EQ(together.received, by_itself.received);
    EXPECT_EQ(together.stored, by_itself.stored);
    EXPECT_EQ(together.progress, by_itself.progress);
    EXPECT_EQ(together.progress_at_return, by_itself.progress_at_return);
    EXPECT_EQ(together.host_bytes, by_itself.host_bytes) << "the bytes on the line";
    EXPECT_FALSE(together.host_bytes.empty());
}

// Runs one session per line, all at once, each on a thread of its own.
std::vector<session_record> together(const std::vector<tvk_line *> &lines, const std::vector<unsigned> &seeds) {
    std::vector<std::unique_ptr<line_session>> sessions;
    for (size_t i = 0; i < lines.size(); ++i) {
        sessions.push_back(std::make_unique<line_session>(lines[i], seeds[i]));
        EXPECT_TRUE(sessions.back()->ok());
    }
    std::vector<session_record> records(lines.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lines.size(); ++i)
        threads.emplace_back([&, i] { records[i] = sessions[i]->run(); });
    for (std::thread &t : threads) t.join();
    return records;
}

TEST(two_lines, two_handle_lines_on_two_threads_do_what_each_does_alone) {
    line_handle a, b;
    ASSERT_TRUE(a.h && b.h);
    const session_record a_alone = alone(a.h, 1);
    const session_record b_alone = alone(b.h, 2);
    ASSERT_NE(a_alone.host_bytes, b_alone.host_bytes) << "the two sessions move different files";
    const std::vector<session_record> both = together({a.h, b.h}, {1, 2});
    expect_same(both[0], a_alone, "line a");
    expect_same(both[1], b_alone, "line b");
}

TEST(two_lines, the_default_line_and_a_handle_line_run_side_by_side) {
    line_handle b;
    ASSERT_NE(b.h, nullptr);
    const session_record d_alone = alone(nullptr, 3);
    const session_record b_alone = alone(b.h, 4);
    const std::vector<session_record> both = together({nullptr, b.h}, {3, 4});
    expect_same(both[0], d_alone, "the default line, through the sixteen exports");
    expect_same(both[1], b_alone, "the handle line");
}

}  // namespace
}  // namespace tvk::test
