// Files on Linux: '/' is the separator the library splits at.
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tarvik/platform.h"

namespace tvk::tool {

std::string library_pattern(const std::string &pattern) { return pattern; }

// An empty result means no problem. Creating a file in a directory needs search permission as well
// as write permission, hence both flags.
std::string directory_write_problem(const std::string &dir) {
    return access(dir.c_str(), W_OK | X_OK) == 0 ? std::string() : std::string(strerror(errno));
}

bool file_writable(const std::string &path) { return access(path.c_str(), W_OK) == 0; }

std::string write_limit_problem(const std::string &dir) {
    struct rlimit lim {};
    // Any finite limit is reported, whatever its size, and before the disk is looked at.
    if (getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        return "this process may write files of at most " + std::to_string(lim.rlim_cur) +
               " bytes (its file-size limit, ulimit -f)";
    struct statvfs fs {};
    // f_bavail counts the blocks open to unprivileged users, so a disk with only its reserve left
    // reads as full.
    if (statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0) return strerror(ENOSPC);
    return {};
}

bool is_reserved_device_name(const std::string &) { return false; }

}  // namespace tvk::tool
