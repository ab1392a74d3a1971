// What the parts of the collector share: the configuration, the folders,
// the journal, the live state and the event stream.
#pragma once

#include "tools/collector/config.h"
#include "tools/collector/events.h"
#include "tools/collector/folders.h"
#include "tools/collector/journal.h"
#include "tools/collector/state.h"

namespace tvk::collector {

struct context {
    const config &cfg;
    folders &dirs;
    journal &db;
    live_state &state;
    event_bus &bus;
};

// A path inside the data folder as the journal keeps it (relative).
inline std::string relative_to_data(const context &ctx, const std::string &path) {
    const std::string &root = ctx.dirs.root();
    return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1) : path;
}

}  // namespace tvk::collector
