/*
 * Walks the inbox and outbox folders at start and settles what an interrupted run left in them.
 * Received files go through store_staged(), queued ones through settle_sending(), and cut-off
 * uploads are deleted here. It works from the folders found on disk, not from the configured
 * lines, and must finish before a line runs and uses the same folders.
 */
#include "tools/collector/reconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/collector/collect.h"
#include "tools/collector/deliver.h"

namespace tvk::collector {

namespace {

std::vector<std::string> subfolders(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    // A folder that does not exist yet gives an empty list, so a first start has nothing to do.
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.') continue;
        struct stat st {};
        // A symbolic link to a folder is not followed and so is left out.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) out.push_back(name);
    }
    closedir(d);
    return out;
}

}  // namespace

reconcile_report reconcile(context &ctx) {
    reconcile_report rep;
    const std::string root = ctx.dirs.root();
    for (const std::string &line : subfolders(root + "/inbox"))
        for (const std::string &station : subfolders(root + "/inbox/" + line))
            rep.received_recovered += store_staged(ctx, line, station, false, {},
                                                   "recovered at start: received whole before the collector stopped");
    for (const std::string &station : subfolders(root + "/outbox")) {
        // Counted first, because settling is what closes these rows.
        rep.sends_settled += static_cast<int>(ctx.db.open_sends(station).size());
        settle_sending(ctx, station, true);
        // Uploads are written to a dot name and renamed into place: one
        // left behind was cut off and was never queued.
        const std::string dir = ctx.dirs.outbox(station);
        DIR *d = opendir(dir.c_str());
        for (dirent *e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(".upload-", 0) != 0) continue;
            const std::string path = dir + "/" + name;
            for (const std::string &f : regular_files(path, true)) unlink((path + "/" + f).c_str());
            // rmdir() removes an upload folder emptied above; unlink() takes over when the entry
            // is a plain file.
            if (rmdir(path.c_str()) == 0 || unlink(path.c_str()) == 0) ++rep.uploads_removed;
        }
        if (d) closedir(d);
    }
    return rep;
}

}  // namespace tvk::collector
