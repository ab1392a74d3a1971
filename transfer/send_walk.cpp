// The files of a send pattern, in the order the directory search yields them.
#include "transfer/send_walk.h"

#include <cstring>

#include "transfer/send_path.h"

namespace tvk {

namespace {

// w.path = w.directory + w.name, within SEND_PATH_MAX.
bool join_path(send_walk &w) {
    const size_t d = std::strlen(w.directory);
    const size_t n = std::strlen(w.name);
    // Equality is refused as well, because the terminating NUL that the second copy brings along
    // needs the last byte.
    if (d + n >= SEND_PATH_MAX) return false;
    std::memcpy(w.path, w.directory, d);
    std::memcpy(w.path + d, w.name, n + 1);
    return true;
}

}  // namespace

bool send_skips(const fs::calls &os, const char *path, const char *name, int32_t kind) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
    if (!os.exists(path) || os.is_directory(path)) return true;  // unreadable attributes: passed over too
    if (kind == 15) {
        // Only the last dot counts and case matters: "A.MAP" is passed over, while "A.map" and a
        // plain "MAP" are not.
        const char *dot = std::strrchr(name, '.');
        if (dot != nullptr && std::strcmp(dot + 1, "MAP") == 0) return true;
    }
    return false;
}

void walk_start(send_walk &w, const fs::calls &os, const char *pattern, int32_t kind) {
    std::memset(&w, 0, sizeof w);
    w.fs = &os;
    w.pattern = pattern;
    w.kind = kind;
    // A false result surfaces only in the first walk_next, which then returns none without
    // searching.
    w.directory_ok = directory_part(pattern, w.directory, sizeof w.directory);
}

walk_step walk_next(send_walk &w) {
    fs::search_result r;
    if (!w.started) {
        r = w.directory_ok ? w.fs->search_first(w.search, w.pattern, w.scan, sizeof w.scan) : fs::search_result::error;
        if (r != fs::search_result::found) return walk_step::none;
        w.started = true;
    } else {
        r = w.fs->search_rewind(w.search, w.scan, sizeof w.scan);
    }
    // The least name after the last one handed out.
    bool found = false;
    // With A handed out and the search yielding C, A, B, C becomes least, A is dropped and B
    // replaces C. Each step rescans everything, so n entries cost n + 1 passes.
    for (; r == fs::search_result::found; r = w.fs->search_next(w.search, w.scan, sizeof w.scan)) {
        if (w.yielded && std::strcmp(w.scan, w.name) <= 0) continue;
        if (found && std::strcmp(w.scan, w.least) >= 0) continue;
        std::memcpy(w.least, w.scan, sizeof w.least);
        found = true;
    }
    // A pass cut short may have missed a smaller name, so its least is discarded.
    if (r == fs::search_result::error) return walk_step::error;
    if (!found) return walk_step::end;
    // The name advances before the checks below, so a skipped or too long entry is not met again.
    std::memcpy(w.name, w.least, sizeof w.name);
    w.yielded = true;
    if (!join_path(w)) return walk_step::too_long;
    return send_skips(*w.fs, w.path, w.name, w.kind) ? walk_step::skipped : walk_step::file;
}

void walk_close(send_walk &w) {
    if (w.fs) w.fs->search_close(w.search);
}

}  // namespace tvk
