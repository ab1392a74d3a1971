// The link to the MQTT broker: one thread of its own that connects
// (again and again, after 1 s, then twice as long each time up to 60 s,
// while it cannot), publishes and takes commands. Nothing it does waits on
// a line, and no line ever waits on it: the lines write what is to be
// published into the journal's outbox, and the link reads it from there.
//
// What it publishes, all QoS 1:
//   - the outbox, in order: each message is removed only when the broker
//     acknowledged it (PUBACK). A connection that drops forgets what was in
//     flight; the next one sends every message still in the outbox, so a
//     message whose acknowledgement was lost arrives twice (QoS 1 is at
//     least once: its id tells the copies apart), and none is lost.
//   - the retained states (collector, lines, stations): only the latest of
//     each counts, so they are kept in memory, not queued; every connection
//     publishes all of them again. A change is sent at once; a change of
//     what moves by itself alone (last_seen, a line's counters) waits for
//     state_interval.
// The collector's state carries a Last Will (online: false) that the broker
// publishes when the collector vanishes; a clean stop publishes it itself.
//
// The TCP connection is tried first on its own (within 10 s, ended by a
// stop), so that libmosquitto's blocking connect, which sends the session's
// properties, never waits on a host that does not answer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/context.h"
#include "tools/collector/mqtt_messages.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace tvk::collector {

struct incoming_command {
    std::string topic, payload;
    std::string response_topic, correlation;  // MQTT 5 properties (empty: none)
};
using command_sink = std::function<void(incoming_command)>;

class mqtt_link {
public:
    mqtt_link(context &ctx, const mqtt_topics &topics, command_sink sink);
    ~mqtt_link();
    mqtt_link(const mqtt_link &) = delete;
    mqtt_link &operator=(const mqtt_link &) = delete;

    bool start(std::string &why);
    // Publishes what is left (the collector's offline state first) for up to
    // `flush_ms`, disconnects and ends the thread. What is not acknowledged
    // by then stays in the outbox for the next run.
    void stop(int flush_ms);
    // New messages in the outbox (any thread; never blocks).
    void wake();

private:
    struct slot {  // a retained state
        std::string payload, key;
        uint64_t version = 0;
    };
    struct in_flight {
        int64_t row = 0;    // an outbox row, or 0: a state
        std::string topic;  // a state's topic
    };

    void run();
    void poke();  // wakes the thread without new outbox rows
    bool reachable(std::string &why);
    bool connect(std::string &why);
    void serve(std::string &why);
    void close_connection();
    void wait_ms(int64_t ms);
    void drain_wake();
    void set_status(const std::string &status, const std::string &error = {}, int64_t retry_at = 0);

    void subscribe_commands();
    int publish(const std::string &topic, const std::string &payload, bool retain, const std::string &correlation,
                int &mid);
    bool publish_pending(std::string &why);
    bool nothing_pending() const;
    void settle_acks();
    void refused(const std::string &topic, const std::string &why);

    void take_states();
    void refresh_states(bool all);
    void update_slot(const std::string &topic, const std::string &payload, const std::string &key, bool force);
    void update_station(const station_state &s, bool force);
    void update_line(const line_state &l, bool force);

    static void on_connect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *);
    static void on_disconnect(mosquitto *, void *self, int rc, const mosquitto_property *);
    static void on_publish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *);
    static void on_message(mosquitto *, void *self, const mosquitto_message *m, const mosquitto_property *props);
    static void on_subscribe(mosquitto *, void *self, int mid, int count, const int *granted, const mosquitto_property *);
    static void on_log(mosquitto *, void *self, int level, const char *text);

    context &ctx_;
    const mqtt_entry &cfg_;
    mqtt_topics topics_;
    command_sink sink_;
    std::thread thread_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> flush_ms_{0};
    std::atomic<uint64_t> staged_{0};
    std::shared_ptr<subscription> changes_;
    int64_t started_at_ = 0;

    // The connection (this thread only).
    mosquitto *mosq_ = nullptr;
    bool got_connack_ = false, lost_ = false, session_present_ = false;
    int connack_ = 0;
    std::string last_log_;
    std::map<int, in_flight> inflight_;  // by message id
    int rows_inflight_ = 0;
    int64_t next_row_ = 0;               // the last outbox row handed to the connection
    bool outbox_drained_ = false;
    uint64_t staged_seen_ = 0;
    std::vector<int64_t> acked_rows_;
    std::vector<std::pair<in_flight, int>> refusals_;
    std::set<std::string> refused_topics_;  // told once per connection
    std::map<std::string, slot> states_;
    std::set<std::string> dirty_;  // states to publish
    int64_t next_refresh_ = 0;
};

}  // namespace tvk::collector
