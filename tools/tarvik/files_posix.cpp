// The send listing on Linux: the pattern's last part matched with fnmatch,
// as the library's directory search does.
#include <dirent.h>
#include <fnmatch.h>

#include <filesystem>

#include "tools/tarvik/platform.h"

namespace tvk::tool {

std::string library_pattern(const std::string &pattern) { return pattern; }

std::string directory_part(const std::string &pattern) {
    size_t cut = pattern.rfind('/');
    return cut == std::string::npos ? std::string() : pattern.substr(0, cut + 1);
}

bool list_matches(const std::string &pattern, int kind, std::vector<file_entry> &out) {
    std::string dir = directory_part(pattern);
    std::string glob = pattern.substr(dir.size());
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return false;
    while (dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        size_t dot = name.rfind('.');
        if (kind == 15 && dot != std::string::npos && name.substr(dot + 1) == "MAP") continue;
        if (fnmatch(glob.c_str(), name.c_str(), 0) != 0) continue;
        std::error_code ec;
        if (std::filesystem::is_directory(dir + name, ec)) continue;
        file_entry e;
        e.name = name;
        if (!file_size(dir + name, e.size)) continue;
        out.push_back(e);
    }
    closedir(d);
    return true;
}

}  // namespace tvk::tool
