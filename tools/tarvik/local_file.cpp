#include "tools/tarvik/local_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/common/usage.h"
#include "tools/tarvik/files.h"
#include "tools/tarvik/platform.h"
#include "transfer/limits.h"

namespace tvk::tool {

namespace {

namespace fs = std::filesystem;

// What is wrong with a name the station gave, in the terms of the names a
// received file may not have; empty when nothing is.
std::string name_problem(const std::string &name) {
    if (name.empty()) return "the station gave no name";
    if (name == "." || name == "..") return "the station's name '" + name + "' names a directory";
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c == ':')
            return format("the station's name holds '%c', which a file name in the directory may not", c);
        if (c < 0x20 || c == 0x7F) return "the station's name holds a control character";
    }
    if (is_reserved_device_name(name)) return "'" + name + "' is a device name here, not a file name";
    return {};
}

std::string in_the_way(const fs::path &path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return {};
    switch (st.type()) {
    case fs::file_type::regular:
        return file_writable(path.string()) ? std::string() : "a read-only file of that name is in the way";
    case fs::file_type::directory: return "a directory of that name is in the way";
    case fs::file_type::symlink: return "a symbolic link of that name is in the way (links are never followed)";
    default: return "a FIFO, device or socket of that name is in the way";
    }
}

// errno as the library left it, when it is one a file operation gives: the
// library goes on after a failed file call (it answers the station), so
// errno may also hold what a later port call left.
std::string file_errno_text(int e) {
    static const int FILE_ERRORS[] = {EACCES, EPERM,  EROFS,  ENOSPC, EFBIG,  EIO,    ENAMETOOLONG,
                                      EMFILE, ENFILE, ENOENT, ENOTDIR, EISDIR, EEXIST,
#ifdef EDQUOT
                                      EDQUOT,
#endif
    };
    for (int f : FILE_ERRORS)
        if (e == f) return strerror(e);
    return {};
}

}  // namespace

std::string receive_file_problem(const std::string &dir, const std::string &name, int saved_errno,
                                 bool write_failed) {
    if (!write_failed) {
        if (std::string why = name_problem(name); !why.empty()) return why;
        const std::string path = path_join(dir, name);
        if (path.size() >= tvk::LOCAL_PATH_SIZE)
            return format("the path %s is %zu characters long; the library takes at most %zu", path.c_str(),
                          path.size(), tvk::LOCAL_PATH_SIZE - 1);
        if (std::string why = in_the_way(fs::path(path)); !why.empty()) return why;
        if (std::string why = directory_write_problem(dir); !why.empty())
            return "cannot write into " + dir + ": " + why;
    } else if (std::string why = write_limit_problem(dir); !why.empty()) {
        return why;
    }
    return file_errno_text(saved_errno);
}

}  // namespace tvk::tool
