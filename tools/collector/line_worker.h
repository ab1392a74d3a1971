// One line's worker thread: opens the line (again and again, waiting 1 s,
// then twice as long each time up to 60 s, while it cannot), and runs the
// cycle for as long as the service runs: poll the ring, receive from every
// station that has files waiting, send every station's outbox, and carry out
// what was asked of the line (pause, resume, disconnect a station) between
// exchanges. A pause lets the exchange under way end, then closes the port,
// so the device is free while the line is paused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/collector/poll_round.h"

namespace tvk::collector {

// Told the outcome of a disconnect: the library's result and the causes in
// words (TVK_STOPPED: not carried out, the collector stopped first).
using disconnect_done = std::function<void(int32_t result, const std::string &causes)>;

class line_worker {
public:
    line_worker(context &ctx, const line_entry &line);
    ~line_worker();
    line_worker(const line_worker &) = delete;
    line_worker &operator=(const line_worker &) = delete;

    const std::string &name() const { return line_.name; }
    bool start(std::string &why);  // makes the handle and the thread
    // Asks the exchange under way to end (the library sends its EOT) and the
    // thread to stop; join() waits for it.
    void request_stop();
    void join();

    // From any thread.
    void pause();
    void resume();
    bool paused() const { return want_pause_; }
    void disconnect(const std::string &station, disconnect_done done = {});
    void wake();  // an outbox changed

private:
    void run();
    bool open_line(std::string &why);
    void close_line(const std::string &status, const std::string &why);
    void cycle();
    void serve(const poll_answer &a);
    void run_commands();
    void refresh_outboxes();
    void set_status(const std::string &status, const std::string &error = {}, int64_t retry_at = 0);
    // Waits until `deadline` (monotonic ms), a command, a wake or the stop.
    void idle_until(int64_t deadline);

    static void on_progress(void *user, uint32_t percent, int32_t done);

    context &ctx_;
    const line_entry &line_;
    std::atomic<bool> stopping_{false};
    line_session session_;
    std::thread thread_;
    bool open_ = false;

    std::mutex lock_;
    std::condition_variable cv_;
    std::atomic<bool> want_pause_{false};
    struct disconnect_request {
        std::string station;
        disconnect_done done;
    };
    std::deque<disconnect_request> disconnects_;
    bool woken_ = false;
};

}  // namespace tvk::collector
