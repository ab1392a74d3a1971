// The collector on MQTT: the stager that puts what is to be published into
// the journal's outbox (the journal's events, each received file), the link
// that publishes it, and the commands taken from the broker. See
// mqtt_messages.h for the topics and payloads, mqtt_link.h for the
// publishing, mqtt_commands.h for the commands.
#pragma once

#include <memory>

#include "tools/collector/mqtt_commands.h"
#include "tools/collector/mqtt_link.h"

namespace tvk::collector {

class mqtt_reporter : public stager {
public:
    mqtt_reporter(context &ctx, collector::actions &acts);
    ~mqtt_reporter() override;

    // Before anything emits: becomes the event stream's stager.
    void attach();
    // The commands a crash left under way answered, then the threads.
    bool start(std::string &why);
    // No more commands (the one under way ends).
    void stop_commands();
    // Publishes what is left for up to `flush_ms`, disconnects, ends.
    void stop(int flush_ms);

    void stage_event(const event_row &e) override;
    void stage_file(const file_row &f, const std::string &path) override;
    void staged() override;

private:
    context &ctx_;
    mqtt_topics topics_;
    mqtt_commands commands_;
    mqtt_link link_;
    bool started_ = false;
};

}  // namespace tvk::collector
