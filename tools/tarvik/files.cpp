/*
 * Path and directory helpers that report file system errors through error codes or by leaving
 * entries out.
 */
#include "tools/tarvik/files.h"

#include <filesystem>

namespace tvk::tool {

namespace fs = std::filesystem;

std::string path_join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    char last = dir.back();
    // Both "out" and "out/" joined with "a.txt" give "out/a.txt" on Linux.
    if (last == '/' || last == static_cast<char>(fs::path::preferred_separator)) return dir + name;
    return dir + static_cast<char>(fs::path::preferred_separator) + name;
}

bool file_size(const std::string &path, long long &size) {
    std::error_code ec;
    auto n = fs::file_size(fs::path(path), ec);
    // On failure the caller's size is left untouched.
    if (ec) return false;
    size = static_cast<long long>(n);
    return true;
}

dir_snapshot snapshot(const std::string &dir) {
    dir_snapshot out;
    std::error_code ec;
    // An unreadable directory gives an empty map, and an error midway ends the walk with the
    // entries found so far.
    for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e)) continue;
        long long size = static_cast<long long>(it->file_size(e));
        if (e) continue;
        // Raw ticks of the file clock, meant for comparing snapshots and not for display.
        long long mtime = static_cast<long long>(it->last_write_time(e).time_since_epoch().count());
        out[it->path().filename().string()] = {size, mtime};
    }
    return out;
}

}  // namespace tvk::tool
