// The data folder and its parts:
//   journal.sqlite                  the journal (with its -wal and -shm)
//   inbox/<line>/<station>/         files received, under their names
//   inbox/<line>/<station>/.receiving/   where a receive writes (the library's
//                                   temporary files and files renamed into
//                                   place); emptied by the collector
//   outbox/<station>/               files queued for a station
//   outbox/<station>/.sending/      the files of the transfer under way
//   sent/<station>/, failed/<station>/   files sent, files refused or failed,
//                                   named <UTC time>_<NAME>
// Moves between them are renames within one file system, each followed by a
// flush of both folders, so a move is whole or not made after any crash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvk::collector {

class folders {
public:
    explicit folders(std::string root) : root_(std::move(root)) {}
    const std::string &root() const { return root_; }

    std::string journal() const { return root_ + "/journal.sqlite"; }
    std::string inbox(const std::string &line, const std::string &station) const;
    std::string receiving(const std::string &line, const std::string &station) const;
    std::string outbox(const std::string &station) const { return root_ + "/outbox/" + station; }
    std::string sending(const std::string &station) const { return outbox(station) + "/.sending"; }
    std::string sent(const std::string &station) const { return root_ + "/sent/" + station; }
    std::string failed(const std::string &station) const { return root_ + "/failed/" + station; }

    // Creates every folder of these stations (station ids with their lines);
    // false with the reason.
    bool prepare(const std::vector<std::pair<std::string, std::string>> &line_stations, std::string &why) const;
    // An exclusive lock on the data folder for this process's life; false
    // with the reason (another collector holds it).
    bool lock(std::string &why);

private:
    std::string root_;
    int lock_fd_ = -1;
};

// Flushes a folder's entries to the disk.
bool sync_dir(const std::string &dir);
// Renames `from` to `to` (never over an existing file) and flushes both
// folders. errno is kept on failure (EEXIST: `to` exists).
bool durable_move(const std::string &from, const std::string &to);
// Writes `data` to `path` through a temporary file in the same folder,
// flushed, then renamed into place (never over an existing file).
bool durable_write(const std::string &path, std::string_view data);

// The library's temporary name of a file being received (.tvkXXXXXXXX.tmp).
bool is_receive_temp_name(const std::string &name);
// A name in `dir` that is free: `name` itself, else BASE~tag.EXT.
std::string free_name(const std::string &dir, const std::string &name, const std::string &tag);
std::string base_name(const std::string &path);
bool exists(const std::string &path);

// The regular files of a folder (names), dot files left out.
std::vector<std::string> regular_files(const std::string &dir, bool with_dot_files = false);

}  // namespace tvk::collector
