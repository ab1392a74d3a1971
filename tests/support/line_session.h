// One session of exchanges on one line against its own emulated stations on
// a pseudo-terminal: a poll, a receive of three files with progress, a send
// of two files with progress, and a disconnect. The line is either the
// default line, through the sixteen exports, or a handle line of
// tarvik32_line.h. What the session did is kept for comparison: every
// result and error word, the progress steps, the files that arrived, and
// every byte the host put on the line, in order.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarvik32.h"
#include "tarvik32_line.h"
#include "tests/support/pty_station.h"

namespace tvk::test {

namespace session_detail {
inline emu::bytes pattern(size_t n, unsigned seed) {
    emu::bytes b(n);
    uint32_t x = seed * 2654435761u + 7;
    for (uint8_t &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}
inline emu::bytes read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return emu::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_file(const std::filesystem::path &p, const emu::bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}
}  // namespace session_detail

// What one session did.
struct session_record {
    std::vector<int32_t> results;      // each call's result
    std::vector<int32_t> error_words;  // tvk_geterrinf after each exchange
    std::vector<std::pair<uint32_t, int32_t>> progress;  // (percent, bytes done), in order
    std::vector<size_t> progress_at_return;  // progress steps seen when each exchange call had returned
    std::vector<tvk_cinf> answers;     // the poll's records
    std::vector<std::pair<std::string, emu::bytes>> received;
    emu::bytes host_bytes;             // everything the host wrote, as the stations heard it
    std::vector<std::string> stored;   // names of the files the send left whole at the station
};

// A line, its stations and its directories. `handle` null: the default line.
class line_session {
public:
    static constexpr uintptr_t WINDOW = 0x51;
    static constexpr uint32_t MESSAGE = 0x8051;

    // `seed` varies the files, so that two sessions side by side move
    // different bytes.
    line_session(tvk_line *handle, unsigned seed) : handle_(handle) {
        char tmpl[] = "/tmp/tvk-session-XXXXXX";
        if (::mkdtemp(tmpl)) root_ = tmpl;
        std::filesystem::create_directories(root_ / "in");
        std::filesystem::create_directories(root_ / "out");
        using session_detail::pattern;
        served_ = {{"FIRST.BIN", pattern(9000 + seed * 100, seed)},
                   {"SECOND.BIN", pattern(2048, seed + 1)},
                   {"THIRD", pattern(300 + seed, seed + 2)}};
        for (const char *id : {"STA001", "STA002", "STA003"}) {
            emu::station_config c;
            c.id = id;
            c.response_delay_ms = 5;
            c.reply_timeout_ms = 3000;
            if (c.id == "STA001")
                for (const auto &[name, data] : served_) c.files.push_back({name, data, std::nullopt});
            station_.emu().add_station(c);
        }
        session_detail::write_file(root_ / "out" / "A.BIN", pattern(5000 + seed * 10, seed + 3));
        session_detail::write_file(root_ / "out" / "B.BIN", pattern(2100, seed + 4));
        station_.set_hook([this](pty_station::who w, const emu::unit &u) {
            if (w != pty_station::who::host) return;
            std::lock_guard<std::mutex> g(mu_);
            record_.host_bytes.insert(record_.host_bytes.end(), u.raw.begin(), u.raw.end());
        });
        station_.start();
    }
    ~line_session() {
        station_.stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    line_session(const line_session &) = delete;
    line_session &operator=(const line_session &) = delete;

    bool ok() const { return station_.ok() && !root_.empty(); }

    // The whole session; what it did.
    session_record run() {
        tvk_comprm s{3, 0, 0, 1, 100, 1000, 3, 0, 0};
        note(open(&s), false);
        for (const char *id : {"STA001", "STA002", "STA003"}) note(idtbladd(id), false);

        int32_t position = 1;
        note(polling(&position, 3), true);
        tvk_cinf info{};
        for (int32_t r = getcinf(true, &info); r == 0; r = getcinf(false, &info)) record_.answers.push_back(info);

        int32_t total = 0;
        for (const auto &f : served_) total += static_cast<int32_t>(f.second.size());
        tvk_rcvprm rcv{{'S', 'T', 'A', '0', '0', '1'}, {0, 0}, 0, static_cast<int32_t>(served_.size()), total};
        note(filerecv((root_ / "in").c_str(), &rcv), true);
        for (const auto &f : served_)
            record_.received.emplace_back(f.first, session_detail::read_file(root_ / "in" / f.first));

        tvk_sndprm snd{{'S', 'T', 'A', '0', '0', '2'}, {0, 0}, 0, 2, 7100, 0, 0};
        note(filesend(((root_ / "out").string() + "/*.BIN").c_str(), &snd), true);

        tvk_discprm target{{'S', 'T', 'A', '0', '0', '3'}};
        note(disconnect(&target), true);
        note(close(), false);

        station_.set_hook(nullptr);
        station_.with_emulator([this](emu::line_emulator &e) {
            for (const auto &f : e.store(1).files)
                if (f.whole()) record_.stored.push_back(f.name);
            return 0;
        });
        std::lock_guard<std::mutex> g(mu_);
        return record_;
    }

private:
    static void on_message(uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam) {
        if (window == WINDOW && message == MESSAGE && default_session_) default_session_->progressed(wparam, lparam);
    }
    static void on_progress(void *user, uint32_t percent, int32_t done) {
        static_cast<line_session *>(user)->progressed(percent, done);
    }
    void progressed(uint32_t percent, int32_t done) { record_.progress.emplace_back(percent, done); }

    void note(int32_t result, bool exchange) {
        record_.results.push_back(result);
        if (!exchange) return;
        record_.error_words.push_back(handle_ ? tvk_line_geterrinf(handle_) : tvk_geterrinf());
        record_.progress_at_return.push_back(record_.progress.size());
    }

    int32_t open(tvk_comprm *s) {
        if (handle_) {
            tvk_line_setprogress(handle_, on_progress, this);
            return tvk_line_open(handle_, station_.device().c_str(), s);
        }
        default_session_ = this;
        tvk_setmsgproc(on_message);
        tvk_sethwnd(WINDOW, MESSAGE);
        tvk_setportdev(0, station_.device().c_str());
        tvk_idtblclr();
        return tvk_open(0, s);
    }
    int32_t close() {
        if (handle_) return tvk_line_close(handle_);
        tvk_setmsgproc(nullptr);
        tvk_sethwnd(0, 0);
        default_session_ = nullptr;
        return tvk_close();
    }
    int32_t idtbladd(const char *id) { return handle_ ? tvk_line_idtbladd(handle_, id) : tvk_idtbladd(id); }
    int32_t getcinf(bool first, tvk_cinf *out) {
        if (handle_) return first ? tvk_line_getcinffirst(handle_, out) : tvk_line_getcinfnext(handle_, out);
        return first ? tvk_getcinffirst(out) : tvk_getcinfnext(out);
    }
    // The default line's progress still queued when a call returns is
    // delivered by the pump, as a handle line delivers it before it returns.
    int32_t pumped(int32_t result) {
        if (!handle_) tvk_pumpmsgs();
        return result;
    }
    int32_t polling(int32_t *position, int32_t max) {
        return pumped(handle_ ? tvk_line_polling(handle_, position, max) : tvk_polling(position, max));
    }
    int32_t filerecv(const char *dir, const tvk_rcvprm *p) {
        return pumped(handle_ ? tvk_line_filerecv(handle_, dir, p) : tvk_filerecv(dir, p));
    }
    int32_t filesend(const char *pattern, const tvk_sndprm *p) {
        return pumped(handle_ ? tvk_line_filesend(handle_, pattern, p) : tvk_filesend(pattern, p));
    }
    int32_t disconnect(const tvk_discprm *t) {
        return pumped(handle_ ? tvk_line_disconnect(handle_, 0, t) : tvk_disconnect(0, t));
    }

    inline static line_session *default_session_ = nullptr;
    tvk_line *handle_;
    std::filesystem::path root_;
    pty_station station_;
    std::vector<std::pair<std::string, emu::bytes>> served_;
    std::mutex mu_;
    session_record record_;
};

}  // namespace tvk::test
