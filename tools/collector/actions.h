// What may be asked of the collector from outside, whoever asks (the HTTP
// interface, an MQTT command): queue files for a station and disconnect a
// station. Both paths go through these, with the same checks, so that a
// file refused over one is refused over the other for the same reason.
//
// Bad input changes nothing: every file of a queueing is checked (names,
// sizes, the library's send rules) before the first one is queued.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/collector/context.h"
#include "tools/collector/line_worker.h"

namespace tvk::collector {

constexpr size_t MAX_FILES_PER_UPLOAD = 64;

// One file to queue: its name as the uploader gave it, and its bytes.
struct upload_file {
    std::string name;
    std::string_view content;
};

// The outcome, with the HTTP status that names it (201 queued, 202 taken,
// 400 bad input, 404 no such station, 409 not now, 413 too large, 422 a
// file the library would refuse, 5xx the collector could not) and, when it
// did not work, the reason in words.
struct action_result {
    int status = 0;
    std::string error;
    json body;  // what was done (queued: each file's name, size, SHA-256)
    bool ok() const { return status < 300; }
};

class actions {
public:
    actions(context &ctx, std::vector<std::unique_ptr<line_worker>> &workers) : ctx_(ctx), workers_(workers) {}

    line_worker *worker(const std::string &line) const;
    // Queues the files in the station's outbox, all or none; at most `limit`
    // bytes in all.
    action_result queue(const std::string &station, const std::vector<upload_file> &files, int64_t limit);
    // Asks the station's line to disconnect it between exchanges (202);
    // `done` hears the outcome.
    action_result disconnect(const std::string &station, disconnect_done done = {});

private:
    context &ctx_;
    std::vector<std::unique_ptr<line_worker>> &workers_;
};

}  // namespace tvk::collector
