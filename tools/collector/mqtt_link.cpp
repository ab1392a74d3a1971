/*
 * Holds the connection to the MQTT broker on one thread, publishing the live states as retained
 * messages and the journal's outbox rows. run() connects, stays in serve() while the connection
 * lasts, then waits and tries again. libmosquitto's callbacks run inside the loop calls and mostly
 * leave notes in members, which the loop acts on afterwards. A row stays in the journal until the
 * broker has acknowledged or refused it, so a new connection starts again from the oldest one
 * left. Other threads reach the loop through a few atomic-style signals and an eventfd that ends
 * its poll.
 */
#include "tools/collector/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/collector/clock.h"

namespace tvk::collector {

namespace {

// The wait doubles after each failed attempt up to the last value: 1, 2, 4, 8, 16, 32 and then 60
// seconds.
constexpr int64_t FIRST_RETRY_MS = 1000;
constexpr int64_t LAST_RETRY_MS = 60000;
constexpr int PROBE_MS = 10000;     // the TCP connection, tried alone
constexpr int CONNACK_MS = 20000;   // TLS and the broker's answer to CONNECT
constexpr int WINDOW = 256;         // outbox messages handed over and not yet acknowledged
constexpr int LOOP_MS = 250;        // the loop's wait: keepalive and the state refresh

std::string reason_of(int rc, const std::string &log) {
    // For MOSQ_ERR_ERRNO the cause is in errno, so this has to be called before anything else can
    // change it. A TLS error says little by itself; the library's last log line is added to it.
    std::string why = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc));
    if (rc == MOSQ_ERR_TLS && !log.empty()) why += " (" + log + ")";
    return why;
}

// The MQTT 5 reason code of a refusal, in words.
std::string reason_code(int code) { return std::to_string(code) + " " + mosquitto_reason_string(code); }

// A publish that can never succeed: dropping it is all there is to do.
bool permanent(int rc) {
    // A code missing from this list makes publish_pending() give up the connection and send the
    // message again on the next one. A code added here means the message is dropped for good.
    return rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_MALFORMED_UTF8 ||
           rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_QOS_NOT_SUPPORTED || rc == MOSQ_ERR_RETAIN_NOT_SUPPORTED ||
           rc == MOSQ_ERR_TOPIC_ALIAS_INVALID;
}

}  // namespace

mqtt_link::mqtt_link(context &ctx, const mqtt_topics &topics, command_sink sink)
    : ctx_(ctx), cfg_(ctx.cfg.mqtt), topics_(topics), sink_(std::move(sink)) {}

mqtt_link::~mqtt_link() {
    // The thread polls the eventfd, so it has to be joined before the descriptor is closed.
    stop(0);
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool mqtt_link::start(std::string &why) {
    // Non-blocking, because drain_wake() reads until nothing is left and poke() must not hold up
    // its caller.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        why = std::string("mqtt: cannot make an eventfd: ") + strerror(errno);
        return false;
    }
    started_at_ = now_ms();
    ctx_.state.with_mqtt([&](mqtt_state &m) {
        m.enabled = true;
        m.broker = cfg_.broker;
        m.client_id = cfg_.client_id;
        m.base_topic = cfg_.base_topic;
        m.since = started_at_;
    });
    // A state change is a wake-up; the state itself is read from the live state.
    changes_ = ctx_.bus.subscribe(8192, [this] { poke(); });
    // Started last: the thread uses the eventfd and the subscription from its first round.
    thread_ = std::thread([this] { run(); });
    return true;
}

void mqtt_link::stop(int flush_ms) {
    if (!thread_.joinable()) return;
    // Set before the flag, as serve() reads it once it sees the flag. The subscription is given up
    // after the join, because the thread reads from it to the end.
    flush_ms_ = flush_ms;
    stopping_ = true;
    poke();
    thread_.join();
    if (changes_) ctx_.bus.unsubscribe(changes_);
}

void mqtt_link::wake() {
    // Counted before the poke, so the thread woken by it sees that the outbox has something new.
    ++staged_;
    poke();
}

void mqtt_link::poke() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    // The result can be ignored: a write that fails because the counter is full leaves the
    // descriptor readable, which is all a wake-up needs.
    ssize_t w = write(wake_fd_, &one, sizeof one);
    (void)w;
}

void mqtt_link::drain_wake() {
    uint64_t n;
    // One read sets the counter back to zero however many pokes it holds; the next finds it empty,
    // fails and ends the loop.
    while (read(wake_fd_, &n, sizeof n) > 0) {
    }
}

void mqtt_link::set_status(const std::string &status, const std::string &error, int64_t retry_at) {
    ctx_.state.with_mqtt([&](mqtt_state &m) {
        // The time moves when the status changes, not each time it is set.
        if (m.status != status) m.since = now_ms();
        m.status = status;
        // An empty error keeps the last one, so the cause of a failure can still be seen while
        // connecting again. Reaching "up" overwrites it.
        if (!error.empty() || status == "up") m.last_error = error;
        m.retry_at = retry_at;
    });
}

// ---- the thread ------------------------------------------------------------------

void mqtt_link::run() {
    int64_t delay = FIRST_RETRY_MS;
    // Keeps a long outage to one event: it is set by the first report and cleared by the next
    // successful connection.
    bool said_down = false;
    while (!stopping_) {
        set_status("connecting");
        std::string why;
        const bool up = connect(why);
        if (up) {
            // Back to the start, so the first retry after a lost connection comes after one
            // second, however long the previous outage was.
            delay = FIRST_RETRY_MS;
            said_down = false;
            ctx_.state.with_mqtt([](mqtt_state &m) { ++m.connects; });
            set_status("up");
            ctx_.bus.emit("mqtt_up", "", "",
                          "connected to the MQTT broker " + cfg_.broker + " as " + cfg_.client_id +
                              (session_present_ ? " (its session kept)" : ""),
                          {{"broker", cfg_.broker}, {"client_id", cfg_.client_id}, {"session_present", session_present_}});
            serve(why);
        }
        // Needed after a failed connect() too, which may return with a client already made.
        close_connection();
        if (stopping_) break;
        if (up) {
            ctx_.bus.emit("mqtt_down", "", "", "the connection to the MQTT broker " + cfg_.broker + " is lost: " + why +
                                                   "; reconnecting (what is to be published waits in the journal)",
                          {{"broker", cfg_.broker}, {"error", why}});
            // The loss has been reported, so the failed attempts that follow stay silent.
            said_down = true;
        } else if (!said_down) {
            ctx_.bus.emit("mqtt_down", "", "", "cannot connect to the MQTT broker " + cfg_.broker + ": " + why +
                                                   "; trying again, at first every second",
                          {{"broker", cfg_.broker}, {"error", why}});
            said_down = true;
        }
        set_status("down", why, now_ms() + delay);
        wait_ms(delay);
        delay = std::min(delay * 2, LAST_RETRY_MS);
    }
    set_status("stopped");
}

void mqtt_link::wait_ms(int64_t ms) {
    const int64_t until = monotonic_ms() + ms;
    while (!stopping_) {
        // Worked out afresh each round, so a poke for a new row or state does not shorten the
        // delay. A stop ends the wait at once, through the same eventfd.
        const int64_t left = until - monotonic_ms();
        if (left <= 0) return;
        pollfd p = {wake_fd_, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        drain_wake();
        bool overflowed = false;
        changes_->wait(0, overflowed);  // states are built afresh at the next connection
    }
}

// Tries the TCP connection alone first, on a non-blocking socket with a time limit, before the
// library's own connect is called. Resolving the name is not covered by that limit.
bool mqtt_link::reachable(std::string &why) {
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(cfg_.port);
    if (int e = getaddrinfo(cfg_.host.c_str(), port.c_str(), &hints, &found); e != 0) {
        why = "cannot resolve " + cfg_.host + ": " + gai_strerror(e);
        return false;
    }
    // The reason reported if the time runs out before another cause is found.
    int err = ETIMEDOUT;
    bool ok = false;
    // One deadline for all addresses together, not one for each.
    const int64_t until = monotonic_ms() + PROBE_MS;
    for (addrinfo *a = found; a && !ok && !stopping_; a = a->ai_next) {
        const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            while (!stopping_) {
                const int64_t left = until - monotonic_ms();
                if (left <= 0) break;
                pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
                if (poll(p, 2, static_cast<int>(left)) > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
                    // Being ready says that the attempt has ended, not that it succeeded; SO_ERROR
                    // holds the outcome, 0 for a connection.
                    socklen_t len = sizeof err;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    ok = err == 0;
                    break;
                }
            }
        } else {
            err = errno;
        }
        // The probe's socket is closed even after success, since the library opens one of its own.
        close(fd);
    }
    freeaddrinfo(found);
    if (!ok) why = "cannot reach " + cfg_.host + ":" + port + ": " + strerror(err);
    return ok;
}

// Returns true once the broker has accepted the connection. On false, why holds the reason and
// run() clears up whatever was made.
bool mqtt_link::connect(std::string &why) {
    if (!reachable(why)) return false;
    // The callbacks set these during the loop calls, so what the previous connection left must go
    // first.
    got_connack_ = lost_ = session_present_ = false;
    connack_ = 0;
    last_log_.clear();
    // A session the broker keeps while the collector is away holds the
    // command subscriptions and the commands that come meanwhile.
    bool listens = false;
    // One listening line is enough to want a kept session. With none, or with an expiry of 0, the
    // client asks for a clean one.
    for (const line_entry &l : ctx_.cfg.lines) listens |= ctx_.cfg.commands_of(l).listen;
    const bool keep_session = listens && cfg_.session_expiry > 0;
    mosq_ = mosquitto_new(cfg_.client_id.c_str(), !keep_session, this);
    if (!mosq_) {
        why = "cannot make an MQTT client (out of memory)";
        return false;
    }
    // Version 5 is needed for the properties used below and in publish(): session expiry, response
    // topic, correlation data and reason codes.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, &mqtt_link::on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, &mqtt_link::on_disconnect);
    mosquitto_publish_v5_callback_set(mosq_, &mqtt_link::on_publish);
    mosquitto_message_v5_callback_set(mosq_, &mqtt_link::on_message);
    mosquitto_subscribe_v5_callback_set(mosq_, &mqtt_link::on_subscribe);
    mosquitto_log_callback_set(mosq_, &mqtt_link::on_log);
    int rc = MOSQ_ERR_SUCCESS;
    if (!cfg_.username.empty())
        rc = mosquitto_username_pw_set(mosq_, cfg_.username.c_str(), cfg_.password.empty() ? nullptr : cfg_.password.c_str());
    // The will travels in the CONNECT packet, so it is set before connecting. It is retained on
    // the topic that also carries the collector's own state, so after an unexpected loss it
    // replaces the last message there.
    const std::string will = collector_will();
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set_v5(mosq_, topics_.collector_state().c_str(), static_cast<int>(will.size()), will.data(), 1,
                                   true, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && cfg_.tls) {
        // The broker's certificate is verified, always, and its name checked.
        const char *ca = cfg_.ca_file.empty() ? nullptr : cfg_.ca_file.c_str();
        // Without a CA file of its own, the configuration falls back on the system's certificates.
        if (!ca) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        rc = mosquitto_tls_set(mosq_, ca, ca ? nullptr : "/etc/ssl/certs", cfg_.cert_file.empty() ? nullptr : cfg_.cert_file.c_str(),
                               cfg_.key_file.empty() ? nullptr : cfg_.key_file.c_str(), nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        why = "cannot set up the MQTT client: " + reason_of(rc, last_log_);
        return false;
    }
    mosquitto_property *props = nullptr;
    // In MQTT 5 a session ends with its connection unless an expiry is given, so asking for a kept
    // session is not enough by itself.
    if (keep_session)
        mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, static_cast<uint32_t>(cfg_.session_expiry));
    rc = mosquitto_connect_bind_v5(mosq_, cfg_.host.c_str(), cfg_.port, cfg_.keepalive, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = reason_of(rc, last_log_);
        return false;
    }
    // TLS, CONNECT and the broker's CONNACK.
    const int64_t until = monotonic_ms() + CONNACK_MS;
    // on_connect() sets the flag from within mosquitto_loop_read(). A poll lasts at most 250 ms,
    // so the deadline is looked at regularly even when nothing arrives.
    while (!got_connack_ && !stopping_) {
        const int64_t left = until - monotonic_ms();
        if (left <= 0) {
            why = "the broker did not answer the connection within " + std::to_string(CONNACK_MS / 1000) + " s";
            return false;
        }
        // Writability is asked for when the library has something to send. A socket is writable
        // nearly all the time, so asking for it regardless would make poll return at once, round
        // after round.
        pollfd p[2] = {{mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                       {wake_fd_, POLLIN, 0}};
        poll(p, 2, static_cast<int>(std::min<int64_t>(left, LOOP_MS)));
        if (p[1].revents & POLLIN) drain_wake();
        rc = MOSQ_ERR_SUCCESS;
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && (p[0].revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        if (rc != MOSQ_ERR_SUCCESS || lost_) {
            // A broker may refuse and then close the connection at once. If its code has arrived,
            // that is the better reason to give than the lost connection.
            why = got_connack_ && connack_ ? "the broker refused the connection: " + reason_code(connack_)
                                            : reason_of(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, last_log_);
            return false;
        }
    }
    if (stopping_) {
        why = "stopping";
        return false;
    }
    // The refusal arrived and the loop calls reported no error, so the code has to be checked here
    // as well.
    if (connack_ != 0) {
        why = "the broker refused the connection: " + reason_code(connack_);
        return false;
    }
    return true;
}

void mqtt_link::close_connection() {
    if (mosq_) mosquitto_destroy(mosq_);
    // Cleared because run() calls this after each attempt, and some of them fail before a client
    // exists.
    mosq_ = nullptr;
    // What was in flight is sent again on the next connection, from the outbox.
    inflight_.clear();
    rows_inflight_ = 0;
    // The next connection reads the outbox from the start. A row whose acknowledgement was not
    // settled is published again, so a subscriber can see a message twice, as QoS 1 allows.
    next_row_ = 0;
    outbox_drained_ = false;
    acked_rows_.clear();
    refusals_.clear();
    refused_topics_.clear();
}

void mqtt_link::serve(std::string &why) {
    // Subscriptions and a full set of states come first; the loop then publishes, waits, handles
    // the socket, settles acknowledgements and collects changes, in that order.
    subscribe_commands();
    refresh_states(true);
    next_refresh_ = monotonic_ms() + static_cast<int64_t>(cfg_.state_interval) * 1000;
    // 0 while running, and the deadline of the last flush once stopping, so the block for stopping
    // runs a single time.
    int64_t flush_until = 0;
    for (;;) {
        if (stopping_ && !flush_until) {
            // The farewell state goes through the same slot as the usual one and is flushed along
            // with the remaining rows.
            update_slot(topics_.collector_state(), collector_message(false, {}, now_ms()), "", true);
            flush_until = monotonic_ms() + flush_ms_;
        }
        if (!publish_pending(why)) return;
        // With a flush time of 0 this holds at once, after a single pass of publishing.
        if (flush_until && (nothing_pending() || monotonic_ms() >= flush_until)) {
            // A clean goodbye: the broker does not publish the Last Will.
            mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
            mosquitto_loop_write(mosq_, 1);
            return;
        }
        pollfd p[2] = {{mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                       {wake_fd_, POLLIN, 0}};
        // Shorter while flushing, to notice the deadline or the last acknowledgement soon.
        poll(p, 2, flush_until ? 20 : LOOP_MS);
        if (p[1].revents & POLLIN) drain_wake();
        int rc = MOSQ_ERR_SUCCESS;
        // The first call that fails keeps the others from running, and its code becomes the reason
        // given.
        if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && (p[0].revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        // Done before the check for a lost connection, so the acknowledgements read just now still
        // remove their rows and those messages are not sent again.
        settle_acks();
        if (rc != MOSQ_ERR_SUCCESS || lost_) {
            why = reason_of(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, last_log_);
            return;
        }
        take_states();
        // An interval of 0 turns the periodic refresh off; changes are still published as they
        // come.
        if (cfg_.state_interval > 0 && monotonic_ms() >= next_refresh_) {
            refresh_states(false);
            next_refresh_ = monotonic_ms() + static_cast<int64_t>(cfg_.state_interval) * 1000;
        }
    }
}

// ---- publishing ------------------------------------------------------------------

void mqtt_link::subscribe_commands() {
    for (const line_entry &l : ctx_.cfg.lines) {
        // Sent on each connection, whether the broker kept the session or not, so a change of the
        // configuration takes effect.
        const bool listen = ctx_.cfg.commands_of(l).listen;
        for (const char *action : {"send", "disconnect"}) {
            const std::string pattern = topics_.commands(l.name, action);
            if (listen) mosquitto_subscribe_v5(mosq_, nullptr, pattern.c_str(), 1, 0, nullptr);
            // A session kept from a run that listened: "none" is listened to by nobody.
            else if (session_present_) mosquitto_unsubscribe_v5(mosq_, nullptr, pattern.c_str(), nullptr);
        }
    }
}

// Sends one message with QoS 1. The library puts the message's number in mid, by which
// on_publish() finds it again.
int mqtt_link::publish(const std::string &topic, const std::string &payload, bool retain, const std::string &correlation,
                       int &mid) {
    mosquitto_property *props = nullptr;
    mosquitto_property_add_string(&props, MQTT_PROP_CONTENT_TYPE, "application/json");
    mosquitto_property_add_byte(&props, MQTT_PROP_PAYLOAD_FORMAT_INDICATOR, 1);
    if (!correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                        retain, props);
    mosquitto_property_free_all(&props);
    return rc;
}

// Hands over what is waiting, as far as the window allows. False means that the connection is to
// be given up, with the reason in why.
bool mqtt_link::publish_pending(std::string &why) {
    // The states first: what a subscriber sees on arrival.
    while (!dirty_.empty()) {
        const std::string topic = *dirty_.begin();
        // Taken off before it is sent. If the connection fails here, nothing is lost: the next one
        // marks every state again.
        dirty_.erase(dirty_.begin());
        int mid = 0;
        const int rc = publish(topic, states_[topic].payload, true, "", mid);
        // A row of 0 marks a state: it has no journal row to remove and does not count towards the
        // window.
        if (rc == MOSQ_ERR_SUCCESS) inflight_[mid] = {0, topic};
        else if (permanent(rc)) refused(topic, mosquitto_strerror(rc));
        else {
            why = reason_of(rc, last_log_);
            return false;
        }
    }
    while (rows_inflight_ < WINDOW) {
        // Read before the query. A row staged while the query runs makes the counter differ from
        // the mark kept, so the outbox is looked at again.
        const uint64_t mark = staged_.load();
        if (outbox_drained_ && mark == staged_seen_) break;
        // With 200 rows in flight, 56 are asked for. If 10 come back the outbox is drained, and
        // the loop ends unless something has been staged since.
        const int asked = WINDOW - rows_inflight_;
        std::vector<outbox_row> rows = ctx_.db.outbox_after(next_row_, asked);
        if (static_cast<int>(rows.size()) < asked) {
            outbox_drained_ = true;
            staged_seen_ = mark;  // anything staged later is looked for again
        }
        for (const outbox_row &r : rows) {
            int mid = 0;
            const int rc = publish(r.topic, r.payload, r.retain, r.correlation, mid);
            // Moves on whatever the outcome. A row that failed for a passing reason is not
            // skipped, because that closes the connection and the position goes back to 0.
            next_row_ = r.id;
            if (rc == MOSQ_ERR_SUCCESS) {
                inflight_[mid] = {r.id, r.topic};
                ++rows_inflight_;
            } else if (permanent(rc)) {
                // Removed at once; otherwise the row would come back on each new connection and
                // fail again.
                ctx_.db.remove_outbox({r.id});
                refused(r.topic, mosquitto_strerror(rc));
            } else {
                why = reason_of(rc, last_log_);
                return false;
            }
        }
        if (rows.empty()) break;
    }
    return true;
}

bool mqtt_link::nothing_pending() const {
    // In flight counts states as well as rows, so a stop also waits for the farewell state. The
    // counter is compared again for rows staged since the last look.
    return inflight_.empty() && dirty_.empty() && outbox_drained_ && staged_.load() == staged_seen_;
}

void mqtt_link::settle_acks() {
    // The callback collects the rows, and the journal removes those of one round in one call,
    // outside the library's loop.
    if (!acked_rows_.empty()) {
        ctx_.db.remove_outbox(acked_rows_);
        acked_rows_.clear();
    }
    for (auto &[f, code] : refusals_) {
        // A refused row is removed like an acknowledged one, since sending it again would most
        // likely meet the same answer.
        if (f.row) ctx_.db.remove_outbox({f.row});
        refused(f.topic, "the broker answered " + reason_code(code));
    }
    refusals_.clear();
}

void mqtt_link::refused(const std::string &topic, const std::string &why) {
    ctx_.state.with_mqtt([](mqtt_state &m) { ++m.refused; });
    // Each refusal is counted, but a topic raises one event per connection, so a station that
    // changes often cannot flood the journal.
    if (!refused_topics_.insert(topic).second) return;
    // Journaled, never published itself (the broker may refuse that too).
    ctx_.bus.emit("mqtt_refused", "", "",
                  "the MQTT broker did not take a message on " + topic + ": " + why +
                      " (dropped; look at the broker's access rules and limits)",
                  {{"topic", topic}, {"error", why}});
}

// ---- states ----------------------------------------------------------------------

void mqtt_link::update_slot(const std::string &topic, const std::string &payload, const std::string &key, bool force) {
    // A new topic gets an empty slot with version 0, which lets its first message through whatever
    // the key is. After that, a changed payload with the same key waits for a forced update.
    slot &s = states_[topic];
    if (s.payload == payload) return;
    // Only what moves by itself changed: it waits for the next refresh.
    if (!force && s.version && s.key == key) return;
    s.payload = payload;
    s.key = key;
    ++s.version;
    dirty_.insert(topic);
}

// The message and its key are built together; the key stands for the part whose change is worth
// publishing at once.
void mqtt_link::update_station(const station_state &st, bool force) {
    std::string key;
    const std::string payload = station_message(st, &key);
    update_slot(topics_.station(st.line, st.id, "state"), payload, key, force);
}

void mqtt_link::update_line(const line_state &l, bool force) {
    int total = 0, online = 0;
    // Counted afresh from the live stations each time, so there is no running total to keep right.
    for (const station_state &s : ctx_.state.stations(l.name)) {
        ++total;
        online += s.online == true;
    }
    std::string key;
    const std::string payload = line_message(l, total, online, &key);
    update_slot(topics_.line_state(l.name), payload, key, force);
}

void mqtt_link::take_states() {
    bool overflowed = false;
    // Asks with a wait of 0, as the loop has done its waiting in poll.
    std::vector<bus_message> changed = changes_->wait(0, overflowed);
    // After an overflow it is not known which changes were missed, so every state is built again.
    if (overflowed) {
        refresh_states(false);
        return;
    }
    // Sets, so that many changes to one station in a round lead to one message, made from its
    // current state.
    std::set<std::string> stations, lines;
    for (const bus_message &m : changed) {
        if (m.type == "station" && m.body.contains("id")) stations.insert(m.body["id"].get<std::string>());
        else if (m.type == "line" && m.body.contains("name")) lines.insert(m.body["name"].get<std::string>());
    }
    for (const std::string &id : stations) {
        // A station no longer found is passed over.
        if (auto st = ctx_.state.station(id)) {
            update_station(*st, false);
            lines.insert(st->line);  // its line's count of stations online
        }
    }
    // Comes after the stations, which may have added their lines to the set.
    for (const line_state &l : ctx_.state.lines())
        if (lines.count(l.name)) update_line(l, false);
}

void mqtt_link::refresh_states(bool all) {
    std::vector<std::string> names;
    for (const line_state &l : ctx_.state.lines()) {
        // Forced, so the values that move by themselves go out too. An unchanged payload is still
        // not marked here.
        update_line(l, true);
        names.push_back(l.name);
    }
    for (const station_state &s : ctx_.state.stations()) update_station(s, true);
    update_slot(topics_.collector_state(), collector_message(true, names, started_at_), "", true);
    // This loop reaches the unchanged ones as well, which update_slot() leaves out.
    if (all)  // a new connection: the broker gets every state again
        for (const auto &[topic, s] : states_) dirty_.insert(topic);
}

// ---- libmosquitto's callbacks (on this thread, inside its loop calls) -------------

void mqtt_link::on_connect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *) {
    auto *l = static_cast<mqtt_link *>(self);
    l->got_connack_ = true;
    l->connack_ = rc;
    // Bit 0 of the CONNACK flags says that the broker still had the session.
    l->session_present_ = (flags & 1) != 0;
}

void mqtt_link::on_disconnect(mosquitto *, void *self, int, const mosquitto_property *) {
    static_cast<mqtt_link *>(self)->lost_ = true;
}

void mqtt_link::on_publish(mosquitto *, void *self, int mid, int reason, const mosquitto_property *) {
    auto *l = static_cast<mqtt_link *>(self);
    // Found for any message sent by publish_pending(): the callback runs inside a loop call on the
    // same thread, by which time the entry has been made.
    auto it = l->inflight_.find(mid);
    if (it == l->inflight_.end()) return;
    if (it->second.row) --l->rows_inflight_;
    // In MQTT 5 a reason of 0x80 or more is a failure. Lower ones count as delivered, such as
    // 0x10, which says that nobody was subscribed.
    if (reason >= 0x80) {
        l->refusals_.push_back({it->second, reason});
    } else {
        if (it->second.row) l->acked_rows_.push_back(it->second.row);
        l->ctx_.state.with_mqtt([](mqtt_state &m) { ++m.published; });
    }
    l->inflight_.erase(it);
}

void mqtt_link::on_message(mosquitto *, void *self, const mosquitto_message *m, const mosquitto_property *props) {
    auto *l = static_cast<mqtt_link *>(self);
    incoming_command c;
    c.topic = m->topic ? m->topic : "";
    // Copied, because the library owns the message and frees it after the callback. An empty
    // payload stays an empty string.
    if (m->payload && m->payloadlen > 0) c.payload.assign(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    char *response = nullptr;
    // The library hands out a copy of the property, which has to be freed here; the same goes for
    // the correlation data below.
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        c.response_topic = response;
        free(response);
    }
    void *data = nullptr;
    uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
        c.correlation.assign(static_cast<const char *>(data), len);
        free(data);
    }
    // Runs inside the loop call on this thread, so a slow sink would hold up publishing and the
    // keepalive.
    if (l->sink_) l->sink_(std::move(c));
}

void mqtt_link::on_subscribe(mosquitto *, void *self, int, int count, const int *granted, const mosquitto_property *) {
    auto *l = static_cast<mqtt_link *>(self);
    for (int i = 0; i < count; ++i)
        if (granted[i] >= 0x80) {
            // One event for an answer is enough, hence the return after the first refusal.
            l->ctx_.bus.emit("mqtt_refused", "", "",
                             "the MQTT broker refused the subscription to commands: " + reason_code(granted[i]) +
                                 " (no command reaches the collector; look at the broker's access rules)",
                             {{"error", reason_code(granted[i])}});
            return;
        }
}

void mqtt_link::on_log(mosquitto *, void *self, int level, const char *text) {
    // Errors and warnings are kept, the latest replacing the one before; reason_of() uses it to
    // explain a TLS failure.
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) && text) static_cast<mqtt_link *>(self)->last_log_ = text;
}

}  // namespace tvk::collector
