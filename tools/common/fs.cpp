/*
 * Creates a directory path and judges by the final state, not by whether anything was created.
 */
#include "tools/common/fs.h"

#include <filesystem>

namespace tvk::tool {

bool make_dirs(const std::string &path, std::error_code &ec) {
    namespace fs = std::filesystem;
    ec.clear();
    fs::create_directories(fs::path(path), ec);
    if (ec) return false;
    if (!fs::is_directory(fs::path(path), ec)) {
        // is_directory can answer false without an error, so the caller is given one.
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    return true;
}

}  // namespace tvk::tool
