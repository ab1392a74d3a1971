// Files on the host side, on std::filesystem.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace tvk::tool {

struct file_entry {
    std::string name;
    long long size = 0;
};

// dir + the platform's separator + name (no second separator).
std::string path_join(const std::string &dir, const std::string &name);
bool file_size(const std::string &path, long long &size);

// A directory's regular files: name -> (size, modification time).
using dir_snapshot = std::map<std::string, std::pair<long long, long long>>;
dir_snapshot snapshot(const std::string &dir);

}  // namespace tvk::tool
