/*
 * Builds the paths of the data folder and does the file operations that must survive a crash.
 * prepare makes the tree and lock claims it for one process; lock needs the root to exist, since
 * it opens collector.lock inside it. New content goes through durable_write, which fills a
 * temporary file and leaves the rename to durable_move, which in turn flushes the folders with
 * sync_dir. Failures come back as false with a reason or errno.
 */
#include "tools/collector/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/common/fs.h"

namespace tvk::collector {

std::string folders::inbox(const std::string &line, const std::string &station) const {
    return root_ + "/inbox/" + line + "/" + station;
}

std::string folders::receiving(const std::string &line, const std::string &station) const {
    return inbox(line, station) + "/.receiving";
}

bool folders::prepare(const std::vector<std::pair<std::string, std::string>> &line_stations, std::string &why) const {
    // The root comes first. The inbox and outbox folders are not listed themselves: they are
    // parents of .receiving and .sending, so make_dirs has to create parents as well.
    std::vector<std::string> dirs = {root_};
    for (const auto &[line, station] : line_stations) {
        dirs.push_back(receiving(line, station));
        dirs.push_back(sending(station));
        dirs.push_back(sent(station));
        dirs.push_back(failed(station));
    }
    for (const std::string &d : dirs) {
        std::error_code ec;
        if (!tool::make_dirs(d, ec)) {
            why = "cannot create " + d + ": " + (ec ? ec.message() : std::string("not a folder"));
            return false;
        }
        // Adding or renaming entries in a folder takes both write and search permission, and a
        // folder that already existed may lack either.
        if (access(d.c_str(), W_OK | X_OK) != 0) {
            why = "cannot write in " + d + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool folders::lock(std::string &why) {
    std::string path = root_ + "/collector.lock";
    // The descriptor stays open in lock_fd_ because closing it would drop the lock. O_CLOEXEC
    // keeps a program started from here from inheriting it and holding the lock on.
    lock_fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (lock_fd_ < 0) {
        why = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        char pid[32] = {0};
        // The pid serves the message only. The holder may have locked but not yet written it, in
        // which case the message leaves it out.
        ssize_t n = pread(lock_fd_, pid, sizeof pid - 1, 0);
        std::string who = n > 0 ? std::string(pid, static_cast<size_t>(n)) : std::string();
        while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
        why = "another collector uses the data folder " + root_ + (who.empty() ? "" : " (pid " + who + ")");
        close(lock_fd_);
        lock_fd_ = -1;
        return false;
    }
    std::string me = std::to_string(getpid()) + "\n";
    // Emptied first, because a shorter pid would leave old digits behind: 99 written over 12345
    // would read as 99 and then 45. A failed write is ignored, since the flock alone decides
    // ownership.
    if (ftruncate(lock_fd_, 0) == 0) {
        ssize_t w = pwrite(lock_fd_, me.data(), me.size(), 0);
        (void)w;
    }
    return true;
}

// Flushing a file does not flush its name: a rename or removal lasts through a power cut only once
// the folder itself is synced.
bool sync_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

static std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool durable_move(const std::string &from, const std::string &to) {
    // renameat2(RENAME_NOREPLACE) refuses an existing target in one step.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // These two errors mean that the flag is not supported here. Any other, such as EEXIST, is
        // the result the caller gets.
        if (errno != EINVAL && errno != ENOSYS) return false;
        // A file system without it: link + unlink never replaces either.
        if (link(from.c_str(), to.c_str()) != 0) return false;
        if (unlink(from.c_str()) != 0) return false;
    }
    // Both folders are flushed even if the first flush fails, and the first errno is kept. The
    // rename has happened by now, so false from here on does not mean that the file is still at
    // its old name.
    int saved = 0;
    if (!sync_dir(dir_of(to))) saved = errno;
    if (dir_of(to) != dir_of(from) && !sync_dir(dir_of(from)) && !saved) saved = errno;
    if (saved) {
        errno = saved;
        return false;
    }
    return true;
}

bool durable_write(const std::string &path, std::string_view data) {
    // In the same folder, so that the rename stays within one file system; the leading dot hides
    // it from regular_files by default.
    std::string tmp = dir_of(path) + "/.upload-" + std::to_string(getpid()) + "-" + base_name(path);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return false;
    size_t at = 0;
    bool ok = true;
    while (ok && at < data.size()) {
        // write may take only part of the data, so the loop goes on from what was accepted; an
        // interrupted call is repeated.
        ssize_t n = write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    close(fd);
    if (ok && durable_move(tmp, path)) return true;
    // The write and flush succeeded, so the errno that counts is the one from durable_move, taken
    // before unlink can change it.
    if (ok) saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return false;
}

bool is_receive_temp_name(const std::string &name) {
    // 16 is 4 for the prefix, 8 hex digits and 4 for the suffix, as in .tvk0a1B2c3D.tmp.
    if (name.size() != 16 || name.compare(0, 4, ".tvk") != 0 || name.compare(12, 4, ".tmp") != 0) return false;
    return std::all_of(name.begin() + 4, name.begin() + 12, [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

bool exists(const std::string &path) {
    // lstat makes a dangling symbolic link count as existing, which matches the rename: it would
    // refuse that name too.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// For A.B.TXT and tag T1 it tries A.B.TXT, A.B~T1.TXT, A.B~T1-1.TXT and so on; only the last dot
// starts the extension. Nothing is reserved, so another writer can take the name before the caller
// uses it.
std::string free_name(const std::string &dir, const std::string &name, const std::string &tag) {
    if (!exists(dir + "/" + name)) return name;
    size_t dot = name.rfind('.');
    std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    for (int n = 0;; ++n) {
        std::string candidate = base + "~" + tag + (n ? "-" + std::to_string(n) : std::string()) + ext;
        if (!exists(dir + "/" + candidate)) return candidate;
    }
}

std::vector<std::string> regular_files(const std::string &dir, bool with_dot_files) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name[0] == '.' && !with_dot_files) continue;
        struct stat st {};
        // Links are not followed, so one that points to a regular file is left out, as is an entry
        // that vanished since readdir.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tvk::collector
