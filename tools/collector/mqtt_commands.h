// The commands taken from the broker, on a thread of their own (queueing
// files writes and flushes them; the link's thread never waits on that).
//
// Each command is carried out at most once, and its reply is sent again to
// a duplicate: its id (the payload's "id", else its MQTT 5 correlation data)
// is journaled with the reply, keyed by the topic it came in on. The
// journal takes the command before it is carried out (write-ahead); a
// command whose outcome a crash left unknown is answered "unknown" at the
// next start and never carried out again by itself. A command that got no
// reply (the broker's PUBACK to it went out before the collector journaled
// it, and the collector died) is sent again by its sender with the same
// id: it is then carried out once.
//
// What a command may do is the configuration's: [mqtt] commands, or the
// line's own mqtt_commands. Every command gets a reply, on its response
// topic (MQTT 5) or <base>/<line>/<station>/result, with its correlation
// data; the reply is written to the outbox with the journal's record of the
// command, so it is never lost either.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tools/collector/actions.h"
#include "tools/collector/mqtt_link.h"

namespace tvk::collector {

class mqtt_commands {
public:
    mqtt_commands(context &ctx, collector::actions &acts, const mqtt_topics &topics, std::function<void()> wake_link);
    ~mqtt_commands();
    mqtt_commands(const mqtt_commands &) = delete;
    mqtt_commands &operator=(const mqtt_commands &) = delete;

    // At start, before any command is taken: the commands a crash left
    // under way are answered (their outcome is not known).
    void settle_unfinished();
    void start();
    // Ends the thread after the command under way; commands still queued
    // are dropped unanswered (their senders repeat them).
    void stop();
    // From the link's thread.
    void take(incoming_command c);

private:
    void run();
    void handle(const incoming_command &c);
    // Journals the command (a new row when `insert`) with its reply and
    // writes the reply to the outbox, in one transaction.
    void answer(const std::string &topic, const std::string &correlation, const json &reply, command_row *row,
                bool insert);

    context &ctx_;
    collector::actions &actions_;
    mqtt_topics topics_;
    std::function<void()> wake_link_;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<incoming_command> queue_;
    bool stopping_ = false;
};

}  // namespace tvk::collector
