// The handle API (tarvik32_line.h): a line of its own per handle, the same
// results, error words and argument checks as the sixteen exports, progress
// to a callback with a user pointer, delivered before a call returns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tarvik32.h"
#include "tarvik32_line.h"
#include "tests/support/line_session.h"
#include "tests/support/pty_station.h"

namespace tvk::test {
namespace {

struct handle {
    tvk_line *h = tvk_line_new();
    ~handle() { tvk_line_free(h); }
};

TEST(line_handle, a_null_line_is_a_bad_argument_everywhere) {
    char buf[256];
    int32_t pos = 1;
    tvk_cinf info{};
    tvk_comprm s{3, 0, 0, 1, 100, 1000, 3, 0, 0};
    tvk_discprm target{};
    tvk_rcvprm rcv{};
    tvk_sndprm snd{};
    const int32_t results[] = {
        tvk_line_open(nullptr, "/dev/null", &s), tvk_line_close(nullptr), tvk_line_idtbladd(nullptr, "ST01"),
        tvk_line_idtblclr(nullptr),              tvk_line_idtblgetid(nullptr, 0, buf),
        tvk_line_idtblgetidno(nullptr),          tvk_line_polling(nullptr, &pos, 1),
        tvk_line_getcinffirst(nullptr, &info),   tvk_line_getcinfnext(nullptr, &info),
        tvk_line_disconnect(nullptr, 0, &target), tvk_line_filerecv(nullptr, "/tmp", &rcv),
        tvk_line_filesend(nullptr, "/tmp/*", &snd), tvk_line_setprogress(nullptr, nullptr, nullptr),
        tvk_line_stopreq(nullptr),               tvk_line_geterrinf(nullptr),
        tvk_line_getcomfname(nullptr, buf),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; ++i) EXPECT_EQ(results[i], TVK_BAD_ARGUMENT) << i;
    tvk_line_free(nullptr);  // a no-op
}

TEST(line_handle, the_device_name_is_checked_as_the_contract_says) {
    handle a;
    ASSERT_NE(a.h, nullptr);
    tvk_comprm s{3, 0, 0, 1, 100, 1000, 3, 0, 0};
    EXPECT_EQ(tvk_line_open(a.h, nullptr, &s), TVK_BAD_ARGUMENT);
    const std::string too_long = "/tmp/" + std::string(251, 'x');  // 256 bytes
    EXPECT_EQ(tvk_line_open(a.h, too_long.c_str(), &s), TVK_BAD_ARGUMENT);
    const std::string longest = "/tmp/" + std::string(250, 'x');  // 255 bytes: taken, but no such device
    EXPECT_EQ(tvk_line_open(a.h, longest.c_str(), &s), TVK_FAILED);
    pty_station station;
    ASSERT_TRUE(station.ok());
    EXPECT_EQ(tvk_line_open(a.h, station.device().c_str(), nullptr), TVK_BAD_ARGUMENT) << "settings as tvk_open";
    tvk_comprm bad = s;
    bad.baud_index = 5;
    EXPECT_EQ(tvk_line_open(a.h, station.device().c_str(), &bad), TVK_BAD_ARGUMENT);
    EXPECT_EQ(tvk_line_close(a.h), TVK_FAILED) << "nothing is open";
    ASSERT_EQ(tvk_line_open(a.h, station.device().c_str(), &s), 0);
    EXPECT_EQ(tvk_line_open(a.h, station.device().c_str(), &s), TVK_FAILED) << "the open port is left alone";
    EXPECT_EQ(tvk_line_close(a.h), 0);
}

TEST(line_handle, every_line_keeps_its_own_table_records_stop_and_error_word) {
    handle a, b;
    ASSERT_TRUE(a.h && b.h);
    tvk_idtblclr();
    ASSERT_EQ(tvk_line_idtbladd(a.h, "AAA001"), 0);
    ASSERT_EQ(tvk_line_idtbladd(a.h, "AAA002"), 0);
    ASSERT_EQ(tvk_line_idtbladd(b.h, "BBB001"), 0);
    EXPECT_EQ(tvk_line_idtblgetidno(a.h), 2);
    EXPECT_EQ(tvk_line_idtblgetidno(b.h), 1);
    EXPECT_EQ(tvk_idtblgetidno(), 0) << "the default line's table is its own";
    char id[8] = {};
    ASSERT_EQ(tvk_line_idtblgetid(b.h, 0, id), 0);
    EXPECT_STREQ(id, "BBB001");
    EXPECT_EQ(tvk_line_idtblgetid(b.h, 1, id), TVK_FAILED);
    EXPECT_EQ(tvk_line_idtblclr(a.h), 0);
    EXPECT_EQ(tvk_line_idtblgetidno(a.h), 0);
    EXPECT_EQ(tvk_line_idtblgetidno(b.h), 1);

    // Each line has its records; a line made without a poll has none.
    tvk_cinf info{};
    EXPECT_EQ(tvk_line_getcinffirst(a.h, &info), TVK_NO_RECORD);
    EXPECT_EQ(tvk_line_getcinffirst(a.h, nullptr), TVK_BAD_ARGUMENT);

    // A stop made while idle is seen by that line's next exchange only: on a
    // closed port the poll fails, and a pending stop turns that into -11.
    ASSERT_EQ(tvk_line_idtbladd(a.h, "AAA001"), 0);
    ASSERT_EQ(tvk_line_stopreq(a.h), 0);
    int32_t pos = 1;
    EXPECT_EQ(tvk_line_polling(b.h, &pos, 1), TVK_FAILED) << "b's port is closed";
    EXPECT_EQ(tvk_line_polling(a.h, &pos, 1), TVK_STOPPED);
    EXPECT_EQ(tvk_line_polling(a.h, &pos, 1), TVK_FAILED) << "the stop was taken";
    EXPECT_EQ(tvk_line_geterrinf(a.h), 0);
    char name[256] = {'x'};
    EXPECT_EQ(tvk_line_getcomfname(b.h, name), 0);
    EXPECT_STREQ(name, "");
}

// The same session on a handle line and on the default line: the same
// results, error words, records, files, progress and bytes on the line.
TEST(line_handle, a_handle_line_does_what_the_default_line_does) {
    handle a;
    ASSERT_NE(a.h, nullptr);
    session_record by_handle, by_exports;
    {
        line_session s(a.h, 1);
        ASSERT_TRUE(s.ok());
        by_handle = s.run();
    }
    {
        line_session s(nullptr, 1);
        ASSERT_TRUE(s.ok());
        by_exports = s.run();
    }
    EXPECT_EQ(by_handle.results, (std::vector<int32_t>{0, 0, 0, 0, 3, 0, 0, 0, 0}));
    EXPECT_EQ(by_handle.results, by_exports.results);
    EXPECT_EQ(by_handle.error_words, by_exports.error_words);
    ASSERT_EQ(by_handle.answers.size(), 3u);
    ASSERT_EQ(by_exports.answers.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::memcmp(&by_handle.answers[i], &by_exports.answers[i], sizeof(tvk_cinf)), 0) << i;
    EXPECT_EQ(by_handle.received, by_exports.received);
    for (const auto &[name, data] : by_handle.received) EXPECT_FALSE(data.empty()) << name;
    EXPECT_EQ(by_handle.stored, (std::vector<std::string>{"A.BIN", "B.BIN"}));
    EXPECT_EQ(by_handle.stored, by_exports.stored);
    EXPECT_FALSE(by_handle.progress.empty());
    EXPECT_EQ(by_handle.progress, by_exports.progress);
    // What the default line leaves queued for its pump, a handle line
    // delivers before the call returns.
    EXPECT_EQ(by_handle.progress_at_return, by_exports.progress_at_return);
    EXPECT_EQ(by_handle.progress.back().first, 100u) << "the send's last step";
    EXPECT_EQ(by_handle.host_bytes, by_exports.host_bytes);
    EXPECT_GT(by_handle.host_bytes.size(), 1000u);
}

// The callback runs on the calling thread and may ask its line for the file
// name and to stop.
struct stopping_callback {
    tvk_line *h;
    int calls = 0;
    std::string name;
};
void stop_at_first_block(void *user, uint32_t, int32_t done) {
    auto *c = static_cast<stopping_callback *>(user);
    ++c->calls;
    if (done > 0 && c->name.empty()) {
        char buf[256];
        tvk_line_getcomfname(c->h, buf);
        c->name = buf;
        tvk_line_stopreq(c->h);
    }
}

TEST(line_handle, the_progress_callback_may_read_the_file_name_and_stop_its_line) {
    pty_station station;
    ASSERT_TRUE(station.ok());
    emu::station_config c;
    c.id = "STA001";
    c.response_delay_ms = 5;
    c.files.push_back({"LONG.BIN", emu::bytes(20000, 0x5A), std::nullopt});
    station.emu().add_station(c);
    station.start();
    handle a;
    ASSERT_NE(a.h, nullptr);
    stopping_callback cb{a.h, 0, {}};
    ASSERT_EQ(tvk_line_setprogress(a.h, stop_at_first_block, &cb), 0);
    tvk_comprm s{3, 0, 0, 1, 100, 500, 3, 0, 0};
    ASSERT_EQ(tvk_line_open(a.h, station.device().c_str(), &s), 0);
    char tmpl[] = "/tmp/tvk-handle-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tvk_rcvprm rcv{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, 1, 20000};
    EXPECT_EQ(tvk_line_filerecv(a.h, tmpl, &rcv), TVK_STOPPED);
    EXPECT_EQ(cb.name, "LONG.BIN");
    EXPECT_GE(cb.calls, 2);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmpl) / "LONG.BIN")) << "a stopped file is not kept";
    // No callback: no progress, the transfer as before.
    ASSERT_EQ(tvk_line_setprogress(a.h, nullptr, nullptr), 0);
    const int before = cb.calls;
    EXPECT_EQ(tvk_line_filerecv(a.h, tmpl, &rcv), 0) << tvk_line_geterrinf(a.h);
    EXPECT_EQ(cb.calls, before);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(tmpl) / "LONG.BIN"));
    std::filesystem::remove_all(tmpl);
    // Freed while open: the port is closed and its lock given back.
    tvk_line_free(a.h);
    a.h = tvk_line_new();
    EXPECT_EQ(tvk_line_open(a.h, station.device().c_str(), &s), 0);
    station.stop();
}

}  // namespace
}  // namespace tvk::test
