// The files a send hands over, found by the library's own walk
// (transfer/send_walk.h): the same search, skips and order.
#pragma once

#include <string>
#include <vector>

#include "tools/tarvik/files.h"

namespace tvk::tool {

struct send_listing {
    bool ok = true;          // false: the search failed after it started
    std::string directory;   // the pattern's directory part as the library takes it
    std::vector<file_entry> files;
};

send_listing list_send_files(const std::string &pattern, int kind);

}  // namespace tvk::tool
