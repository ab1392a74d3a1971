/*
 * Turns journal events and received files into rows of the database outbox, then wakes the link
 * that publishes them, so staging does no network work itself. Commands come the other way: the
 * link hands each one to commands_, which wakes the link in turn through its own callback.
 * attach() has to run before anything emits, and start() before commands are served.
 */
#include "tools/collector/mqtt_reporter.h"

#include <mosquitto.h>

#include <fstream>
#include <iterator>

namespace tvk::collector {

mqtt_reporter::mqtt_reporter(context &ctx, collector::actions &acts)
    : ctx_(ctx),
      topics_{ctx.cfg.mqtt.base_topic},
      commands_(ctx, acts, topics_, [this] { link_.wake(); }),
      link_(ctx, topics_, [this](incoming_command c) { commands_.take(std::move(c)); }) {}

// Commands stop before the link, because their callback reaches into link_. The bus then drops its
// pointer to this object.
mqtt_reporter::~mqtt_reporter() {
    stop_commands();
    stop(0);
    ctx_.bus.set_stager(nullptr);
    if (started_) mosquitto_lib_cleanup();
}

void mqtt_reporter::attach() { ctx_.bus.set_stager(this); }

bool mqtt_reporter::start(std::string &why) {
    mosquitto_lib_init();
    started_ = true;
    // Leftover commands are settled before the link starts, so no new one can arrive in between.
    commands_.settle_unfinished();
    if (!link_.start(why)) return false;
    commands_.start();
    return true;
}

void mqtt_reporter::stop_commands() { commands_.stop(); }

void mqtt_reporter::stop(int flush_ms) { link_.stop(flush_ms); }

void mqtt_reporter::stage_event(const event_row &e) {
    // What the broker refused is not offered to it again.
    if (e.kind == "mqtt_refused") return;
    ctx_.db.add_outbox({0, topics_.events(), event_message(e), false, {}});
}

void mqtt_reporter::stage_file(const file_row &f, const std::string &path) {
    std::string content;
    const bool with_content = ctx_.cfg.mqtt.content_limit > 0 && f.size <= ctx_.cfg.mqtt.content_limit;
    if (with_content) {
        std::ifstream in(path, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A file that cannot be opened, or reads 60 bytes where the journal says 100, is announced
    // without content rather than with a truncated one.
    const bool whole = with_content && static_cast<int64_t>(content.size()) == f.size;
    ctx_.db.add_outbox({0, topics_.station(f.line, f.station, "file"), file_message(f, whole ? &content : nullptr), false, {}});
}

void mqtt_reporter::staged() { link_.wake(); }

}  // namespace tvk::collector
