/*
 * Carries out the commands that arrive over MQTT, one at a time, on its own thread. take() queues
 * a command under the lock and run() passes it to handle(), which checks it, journals it and
 * starts the action. Replies leave through answer(), which puts them in the journal's outbox and
 * then wakes the link to publish them. A disconnect gets its final reply later, from a callback.
 * settle_unfinished() has to run before start(), or it could take a command under way for one left
 * by a crash.
 */
#include "tools/collector/mqtt_commands.h"

#include <algorithm>

#include "tools/collector/clock.h"
#include "tools/collector/sha256.h"

namespace tvk::collector {

namespace {

// Bounds the commands held in memory. The one being handled does not count, as run() has already
// taken it off the queue.
constexpr size_t MAX_QUEUED = 1000;

// The word for an action's outcome, from its HTTP status.
std::string code_of(int status) {
    switch (status) {
    case 400: return "bad_request";
    case 404: return "unknown_station";
    case 409: return "line_down";
    case 413: return "too_large";
    case 422: return "cannot_send";
    // A status of 500 or more is put down to storage; any other one not listed, such as 403,
    // becomes the general "refused".
    default: return status >= 500 ? "storage" : "refused";
    }
}

// 0 means the word is no command at all. handle() tests for that before it looks at the rights, so
// the sender learns which of the two was the trouble.
unsigned action_bit(const std::string &action) {
    if (action == "send") return COMMAND_SEND;
    if (action == "disconnect") return COMMAND_DISCONNECT;
    return 0;
}

}  // namespace

// The context and the actions are held by reference and must outlive this object; the topics are
// copied.
mqtt_commands::mqtt_commands(context &ctx, collector::actions &acts, const mqtt_topics &topics,
                             std::function<void()> wake_link)
    : ctx_(ctx), actions_(acts), topics_(topics), wake_link_(std::move(wake_link)) {}

mqtt_commands::~mqtt_commands() { stop(); }

void mqtt_commands::start() { thread_ = std::thread([this] { run(); }); }

void mqtt_commands::stop() {
    {
        // Flag and queue change under one lock, so run() cannot pick up another command once this
        // block is done. The join then waits for the one in hand. A second call finds no thread to
        // join and returns.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void mqtt_commands::take(incoming_command c) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) return;
        // When the queue is full the new command is dropped, not the oldest, and leaves neither a
        // reply nor a journal row.
        if (queue_.size() >= MAX_QUEUED) {
            fprintf(stderr, "tarvik-collector: mqtt: %zu commands wait already; one on %s is dropped unanswered\n",
                    queue_.size(), c.topic.c_str());
            return;
        }
        queue_.push_back(std::move(c));
    }
    cv_.notify_one();
}

void mqtt_commands::run() {
    for (;;) {
        incoming_command c;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // The condition is tested before sleeping too, so a command queued before the thread
            // got here is not missed. Stopping goes first.
            cv_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            c = std::move(queue_.front());
            queue_.pop_front();
        }
        // The lock is released by now; otherwise take(), and with it the link's thread, would wait
        // for the journal writes made here.
        handle(c);
    }
}

void mqtt_commands::answer(const std::string &topic, const std::string &correlation, const json &reply,
                           command_row *row, bool insert) {
    const std::string payload = tool::json_line(reply);
    {
        // Record and reply are committed together, so a crash cannot leave a command marked done
        // with no reply waiting. Without a row, the reply alone is staged.
        journal::transaction tx(ctx_.db);
        if (row) {
            row->reply = payload;
            row->finished_at = row->state == "done" ? now_ms() : 0;
            if (insert) ctx_.db.add_command(*row);
            else ctx_.db.finish_command(*row);
        }
        ctx_.db.add_outbox({0, topic, payload, false, correlation});
        tx.commit();
    }
    // A repeated reply counts as "duplicate" whatever status it carries, and a repeated refusal
    // raises no second event.
    const std::string status = reply.value("duplicate", false) ? "duplicate" : reply.value("status", "?");
    ctx_.state.with_mqtt([&](mqtt_state &m) { ++m.commands[status]; });
    if (reply.value("status", "") == "refused" && !reply.value("duplicate", false))
        ctx_.bus.emit("command_refused", reply.value("line", ""), reply.value("station", ""),
                      "an MQTT " + reply.value("command", std::string("command")) + " command was refused: " +
                          reply.value("error", std::string()),
                      {{"code", reply.value("code", "")}, {"id", reply["id"]}});
    // Comes after the commit, so the link finds the row when it looks.
    wake_link_();
}

void mqtt_commands::settle_unfinished() {
    for (command_row &row : ctx_.db.commands_in_state("accepted")) {
        // The reply stored on acceptance is the base for this one. If it cannot be read, a bare
        // one is made from the row, with an empty id.
        json reply = json::parse(row.reply, nullptr, false);
        if (!reply.is_object()) reply = reply_message("", row.action, row.line, row.station, "");
        reply["status"] = "unknown";
        reply["at"] = iso8601(now_ms());
        reply["error"] = "the collector stopped while carrying it out: it may or may not have been done (see the "
                         "station's queued and sent files); send a new command, with an id of its own, to do it";
        // Marked done, so the next start does not answer it again.
        row.state = "done";
        answer(row.reply_topic, row.correlation, reply, &row, false);
    }
}

void mqtt_commands::handle(const incoming_command &c) {
    std::string line, station, action;
    if (!topics_.parse_command(c.topic, line, station, action)) return;  // only the subscribed topics come
    const mqtt_entry &cfg = ctx_.cfg.mqtt;

    const std::string result_topic = topics_.station(line, station, "result");
    std::string reply_topic = result_topic, topic_note;
    if (!c.response_topic.empty()) {
        // An unusable response topic does not cost the sender the reply: it goes to the station's
        // result topic, with the reason in a note.
        if (std::string why = response_topic_problem(topics_, c.response_topic); why.empty()) reply_topic = c.response_topic;
        else topic_note = why + "; the reply goes to " + result_topic;
    }
    json reply = reply_message("", action, line, station, "accepted");
    if (!topic_note.empty()) reply["note"] = topic_note;
    // Refused before an id is known: answered, not journaled.
    auto refuse_unkeyed = [&](const std::string &code, const std::string &why) {
        answer(reply_topic, c.correlation, refusal(reply, code, why), nullptr, false);
    };

    // Checked before the payload is parsed or hashed. A payload of exactly the limit passes.
    if (static_cast<int64_t>(c.payload.size()) > cfg.command_limit)
        return refuse_unkeyed("too_large", "the command holds " + std::to_string(c.payload.size()) +
                                               " bytes; the limit is " + std::to_string(cfg.command_limit));
    // A malformed payload gives a discarded value instead of an exception. If correlation data
    // supplies the id, it is refused further down as not being an object, and that refusal is
    // journaled.
    const json body = json::parse(c.payload, nullptr, false);
    std::string why;
    const std::string id = command_id(body, c.correlation, why);
    if (id.empty()) return refuse_unkeyed("no_id", why);
    if (body.is_object() && body.contains("id")) reply["id"] = id;
    // Taken over the raw bytes, so the same JSON with different spacing counts as another command
    // and gets "id_taken".
    const std::string digest = sha256_hex(c.payload);

    // Seen before: the same reply again, nothing carried out again.
    if (std::optional<command_row> seen = ctx_.db.command(c.topic, id)) {
        if (seen->digest != digest)
            return refuse_unkeyed("id_taken", "the id '" + id + "' was given to another command on this topic (at " +
                                                  iso8601(seen->received_at) + "): give each command an id of its own");
        // The stored reply goes to the duplicate's own reply topic with its own correlation data,
        // and the journal's row stays as it is.
        json again = json::parse(seen->reply, nullptr, false);
        if (!again.is_object()) again = reply;
        if (seen->state != "done") {
            again["status"] = "accepted";
            again["note"] = "taken once already and under way: its outcome comes when it is known";
        }
        again["duplicate"] = true;
        return answer(reply_topic, c.correlation, again, nullptr, false);
    }

    command_row row;
    // Filled in before the remaining checks, because from here on a refusal is journaled under the
    // id as well. The same message sent again then gets the same refusal, even if the
    // configuration has changed meanwhile.
    row.topic = c.topic;
    row.command_id = id;
    row.digest = digest;
    row.line = line;
    row.station = station;
    row.action = action;
    row.received_at = now_ms();
    row.reply_topic = reply_topic;
    row.correlation = c.correlation;
    auto refuse = [&](const std::string &code, const std::string &what) {
        row.state = "done";
        answer(reply_topic, c.correlation, refusal(reply, code, what), &row, true);
    };

    if (!body.is_object()) return refuse("bad_request", "the payload is not a JSON object");
    if (!body.contains("schema") || !body["schema"].is_number_integer())
        return refuse("schema", "a command needs \"schema\": " + std::to_string(MQTT_SCHEMA));
    if (body["schema"].get<int64_t>() != MQTT_SCHEMA)
        return refuse("schema", "schema " + body["schema"].dump() + " is not known here: this collector takes " +
                                    std::to_string(MQTT_SCHEMA));
    const line_entry *le = ctx_.cfg.line(line);
    if (!le) return refuse("unknown_line", "no line '" + line + "'");
    if (std::none_of(le->stations.begin(), le->stations.end(), [&](const station_entry &s) { return s.id == station; }))
        return refuse("unknown_station", "no station '" + station + "' on line " + line);
    const unsigned bit = action_bit(action);
    if (!bit) return refuse("bad_request", "'" + action + "' is not a command (send, disconnect)");
    const command_rights &rights = ctx_.cfg.commands_of(*le);
    if (!(rights.allowed & bit))
        return refuse("not_allowed", "line " + line + " takes no " + action + " commands (its MQTT commands: " +
                                         rights.words() + ")");

    std::vector<queued_content> files;
    // The files are read before the command is accepted, so a faulty payload is refused with
    // nothing begun.
    if (action == "send" && !send_files(body, files, why)) return refuse("bad_request", why);

    // Taken: journaled before it is carried out.
    row.state = "accepted";
    row.reply = tool::json_line(reply);
    // Without a journal row the command is not carried out: a duplicate could not be recognised
    // later. The refusal has no row to update, hence the unkeyed form.
    if (!ctx_.db.add_command(row)) return refuse_unkeyed("storage", "the journal did not take the command: " + ctx_.db.last_failure());

    if (action == "send") {
        std::vector<upload_file> uploads;
        for (const queued_content &f : files) uploads.push_back({f.name, f.bytes});
        const action_result r = actions_.queue(station, uploads, ctx_.cfg.http.upload_limit);
        json out = reply;
        if (r.ok()) {
            out["status"] = "queued";
            out["queued"] = r.body["queued"];
        } else {
            out = refusal(reply, code_of(r.status), r.error);
        }
        row.state = "done";
        // The row exists since the acceptance, so it is updated, not inserted.
        return answer(reply_topic, c.correlation, out, &row, false);
    }

    // A disconnect is answered when the line has made it.
    const action_result r = actions_.disconnect(station, [this, row, reply](int32_t result, const std::string &causes) mutable {
        // This may run after handle() has returned, so it works on its own copies of the row and
        // the reply.
        json out = reply;
        out["at"] = iso8601(now_ms());
        if (result == 0) {
            out["status"] = "done";
        } else {
            out["status"] = "failed";
            out["error"] = causes.empty() ? "the disconnect failed" : causes;
            out["result"] = result;
        }
        row.state = "done";
        answer(row.reply_topic, row.correlation, out, &row, false);
    });
    // The disconnect was not taken on, so the refusal is sent here at once.
    if (!r.ok()) {
        row.state = "done";
        answer(reply_topic, c.correlation, refusal(reply, code_of(r.status), r.error), &row, false);
    }
}

}  // namespace tvk::collector
