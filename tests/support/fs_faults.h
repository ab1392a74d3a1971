// File-system faults for the tests, in the manner of SQLite's test VFS: a
// table of the file-system operations (platform/fs.h) that counts the calls
// of each kind, fails the n-th call of one chosen kind as the system would
// (nothing done, or a write cut short after half its bytes; a failing close
// still closes), and hands every other call to the platform's own. A test
// gives the table to a line (`ln.transfer.fs = &fs_faults::table`) and sweeps
// n over every call a transfer makes.
//
// Every call also goes into a log with the name it worked on, so that a test
// can check the order of the steps against the line's events, which it notes
// in the same log (fs_faults::note).
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace tvk::test {

// The kinds of operation that can be made to fail. The predicates of the
// table (exists, is_directory) are passed on and not counted.
enum class fs_op {
    open_for_read,
    read,
    length,
    close,
    open_directory,
    kind_of,
    create,
    write,
    sync,
    rename,
    sync_directory,
    remove_held,
    remove_unheld,
    search,  // every step of a directory search: first, in, next, rewind
    count
};

inline const char *fs_op_name(fs_op op) {
    static const char *const names[] = {"open_for_read", "read",        "length",        "close",
                                        "open_directory", "kind_of",    "create",        "write",
                                        "sync",          "rename",      "sync_directory", "remove_held",
                                        "remove_unheld", "search"};
    return names[static_cast<int>(op)];
}

class fs_faults {
public:
    // From now on the n-th call (from 1) of `op` fails; n = 0: none does.
    // The counts and the log start again.
    static void arm(fs_op op, int n) {
        st() = state{};
        st().target = op;
        st().nth = n;
    }
    static void disarm() { arm(fs_op::count, 0); }
    // The armed call was made (and failed).
    static bool fired() { return st().fired; }
    static int calls(fs_op op) { return st().counts[static_cast<int>(op)]; }
    static const std::vector<std::string> &log() { return st().log; }
    // An event of the line, into the same log as the calls.
    static void note(const std::string &event) { st().log.push_back(event); }
    // Position of the first log entry that is `entry`, or -1.
    static int position(const std::string &entry) {
        const auto &l = st().log;
        for (size_t i = 0; i < l.size(); ++i)
            if (l[i] == entry) return static_cast<int>(i);
        return -1;
    }

    // Counts a call of `op` on `what`, logs it, and says whether it is the
    // one to fail.
    static bool fails(fs_op op, const char *what = "") {
        state &s = st();
        const int n = ++s.counts[static_cast<int>(op)];
        const bool fail = op == s.target && n == s.nth;
        if (fail) s.fired = true;
        s.log.push_back(std::string(fs_op_name(op)) + (what[0] != '\0' ? " " : "") + what + (fail ? " FAILED" : ""));
        return fail;
    }

    static const fs::calls table;

private:
    struct state {
        fs_op target = fs_op::count;
        int nth = 0;
        bool fired = false;
        int counts[static_cast<int>(fs_op::count)] = {};
        std::vector<std::string> log;
    };
    static state &st() {
        static state s;
        return s;
    }
};

namespace fs_fault_calls {

inline const fs::calls &os() { return fs::system_calls; }

inline fs::file open_for_read(const char *path) {
    if (fs_faults::fails(fs_op::open_for_read)) return fs::NO_FILE;
    return os().open_for_read(path);
}
inline int64_t read(fs::file f, void *buffer, size_t n) {
    if (fs_faults::fails(fs_op::read)) return -1;
    return os().read(f, buffer, n);
}
inline int64_t length(fs::file f) {
    if (fs_faults::fails(fs_op::length)) return -1;
    return os().length(f);
}
inline result close(fs::file f) {
    const bool fail = fs_faults::fails(fs_op::close);
    const result r = os().close(f);  // closed either way, as the system does
    return fail ? RESULT_FAILED : r;
}
inline result open_directory(fs::directory &d, const char *path, size_t len) {
    if (fs_faults::fails(fs_op::open_directory)) return RESULT_FAILED;
    return os().open_directory(d, path, len);
}
inline void close_directory(fs::directory &d) { os().close_directory(d); }
inline fs::entry_kind kind_of(const fs::directory &d, const char *name) {
    // Attributes that cannot be read: the name cannot be told to be a file.
    if (fs_faults::fails(fs_op::kind_of, name)) return fs::entry_kind::other;
    return os().kind_of(d, name);
}
inline result create_held(const fs::directory &d, const char *name, fs::file &out) {
    if (fs_faults::fails(fs_op::create)) {
        out = fs::NO_FILE;
        return RESULT_FAILED;
    }
    return os().create_held(d, name, out);
}
inline result write(fs::file f, const void *data, size_t n) {
    // A disk that fills up: half of the bytes go in, then the write fails.
    if (fs_faults::fails(fs_op::write)) {
        os().write(f, data, n / 2);
        return RESULT_FAILED;
    }
    return os().write(f, data, n);
}
inline result sync(fs::file f) {
    if (fs_faults::fails(fs_op::sync)) return RESULT_FAILED;
    return os().sync(f);
}
inline result rename_held(const fs::directory &d, fs::file f, const char *from, const char *to) {
    if (fs_faults::fails(fs_op::rename, to)) return RESULT_FAILED;
    return os().rename_held(d, f, from, to);
}
inline result sync_directory(const fs::directory &d) {
    if (fs_faults::fails(fs_op::sync_directory)) return RESULT_FAILED;
    return os().sync_directory(d);
}
inline result remove_held(const fs::directory &d, fs::file f, const char *name) {
    if (fs_faults::fails(fs_op::remove_held)) return RESULT_FAILED;
    return os().remove_held(d, f, name);
}
inline bool remove_unheld(const fs::directory &d, const char *name) {
    if (fs_faults::fails(fs_op::remove_unheld, name)) return false;
    return os().remove_unheld(d, name);
}
inline fs::search_result search_first(fs::search_state &s, const char *pattern, char *out, size_t size) {
    if (fs_faults::fails(fs_op::search)) return fs::search_result::error;
    return os().search_first(s, pattern, out, size);
}
inline fs::search_result search_in(fs::search_state &s, const fs::directory &d, const char *mask, char *out,
                                   size_t size) {
    if (fs_faults::fails(fs_op::search)) return fs::search_result::error;
    return os().search_in(s, d, mask, out, size);
}
inline fs::search_result search_next(fs::search_state &s, char *out, size_t size) {
    if (fs_faults::fails(fs_op::search)) return fs::search_result::error;
    return os().search_next(s, out, size);
}
inline fs::search_result search_rewind(fs::search_state &s, char *out, size_t size) {
    if (fs_faults::fails(fs_op::search)) return fs::search_result::error;
    return os().search_rewind(s, out, size);
}
inline void search_close(fs::search_state &s) { os().search_close(s); }
inline bool exists(const char *path) { return os().exists(path); }
inline bool is_directory(const char *path) { return os().is_directory(path); }

}  // namespace fs_fault_calls

inline const fs::calls fs_faults::table = {
    .open_for_read = fs_fault_calls::open_for_read,
    .read = fs_fault_calls::read,
    .length = fs_fault_calls::length,
    .close = fs_fault_calls::close,
    .open_directory = fs_fault_calls::open_directory,
    .close_directory = fs_fault_calls::close_directory,
    .kind_of = fs_fault_calls::kind_of,
    .create_held = fs_fault_calls::create_held,
    .write = fs_fault_calls::write,
    .sync = fs_fault_calls::sync,
    .rename_held = fs_fault_calls::rename_held,
    .sync_directory = fs_fault_calls::sync_directory,
    .remove_held = fs_fault_calls::remove_held,
    .remove_unheld = fs_fault_calls::remove_unheld,
    .search_first = fs_fault_calls::search_first,
    .search_in = fs_fault_calls::search_in,
    .search_next = fs_fault_calls::search_next,
    .search_rewind = fs_fault_calls::search_rewind,
    .search_close = fs_fault_calls::search_close,
    .exists = fs_fault_calls::exists,
    .is_directory = fs_fault_calls::is_directory,
};

}  // namespace tvk::test
