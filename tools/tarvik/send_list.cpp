#include "tools/tarvik/send_list.h"

#include <memory>

#include "transfer/send_walk.h"

namespace tvk::tool {

send_listing list_send_files(const std::string &pattern, int kind) {
    send_listing out;
    auto w = std::make_unique<tvk::send_walk>();
    tvk::walk_start(*w, tvk::fs::system_calls, pattern.c_str(), kind);
    for (;;) {
        const tvk::walk_step s = tvk::walk_next(*w);
        if (s == tvk::walk_step::skipped) continue;
        if (s != tvk::walk_step::file && s != tvk::walk_step::too_long) {
            out.ok = s != tvk::walk_step::error;
            break;
        }
        // A path too long for the library is listed too: the check before
        // the transfer names it.
        file_entry e;
        e.name = w->name;
        file_size(std::string(w->directory) + w->name, e.size);
        out.files.push_back(e);
    }
    out.directory = w->directory;
    tvk::walk_close(*w);
    return out;
}

}  // namespace tvk::tool
