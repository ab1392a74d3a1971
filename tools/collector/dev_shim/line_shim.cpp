// DEVELOPMENT SCAFFOLDING, to be deleted when the library's own handle API
// lands. The handle functions over the library's one default line: every
// call holds one process-wide mutex, and the line whose port is open owns
// "com1" (tvk_setportdev) until it closes, so one line at a time works. The
// station table of a line is kept here and loaded into the library's before
// each of its calls.
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tarvik32_line.h"

struct tvk_line {
    std::vector<std::string> ids;
    tvk_progress_proc proc = nullptr;
    void *user = nullptr;
    bool open = false;
};

namespace {

std::recursive_mutex g_lock;
tvk_line *g_owner = nullptr;  // the line whose port is open
tvk_line *g_loaded = nullptr; // the line whose table the library holds
tvk_line *g_calling = nullptr;

void on_message(uintptr_t, uint32_t, uint32_t wparam, int32_t lparam) {
    if (g_calling && g_calling->proc) g_calling->proc(g_calling->user, wparam, lparam);
}

void load(tvk_line *line) {
    if (g_loaded == line) return;
    tvk_idtblclr();
    for (const std::string &id : line->ids) tvk_idtbladd(id.c_str());
    g_loaded = line;
}

template <typename F>
int32_t on_line(tvk_line *line, bool needs_port, F call) {
    if (!line) return TVK_BAD_ARGUMENT;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (needs_port && g_owner != line) return TVK_FAILED;
    load(line);
    g_calling = line;
    tvk_setmsgproc(on_message);
    int32_t r = call();
    tvk_pumpmsgs();
    g_calling = nullptr;
    return r;
}

}  // namespace

extern "C" {

tvk_line *tvk_line_new(void) { return new (std::nothrow) tvk_line(); }

void tvk_line_free(tvk_line *line) {
    if (!line) return;
    tvk_line_close(line);
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_loaded == line) g_loaded = nullptr;
    delete line;
}

int32_t tvk_line_open(tvk_line *line, const char *device, tvk_comprm *settings) {
    if (!line || !device || strlen(device) >= 256) return TVK_BAD_ARGUMENT;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_owner && g_owner != line) return TVK_FAILED;  // the one port is taken
    if (tvk_setportdev(0, device) != 0) return TVK_BAD_ARGUMENT;
    int32_t r = tvk_open(0, settings);
    if (r == TVK_OK) g_owner = line;
    return r;
}

int32_t tvk_line_close(tvk_line *line) {
    if (!line) return TVK_BAD_ARGUMENT;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_owner != line) return TVK_FAILED;
    g_owner = nullptr;
    return tvk_close();
}

int32_t tvk_line_idtbladd(tvk_line *line, const char *id) {
    if (!line) return TVK_BAD_ARGUMENT;
    if (!id) return TVK_BAD_ARGUMENT;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    load(line);
    int32_t r = tvk_idtbladd(id);
    if (r == TVK_OK) line->ids.emplace_back(std::string(id).substr(0, 6));
    return r;
}

int32_t tvk_line_idtblclr(tvk_line *line) {
    if (!line) return TVK_BAD_ARGUMENT;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    line->ids.clear();
    load(line);
    return tvk_idtblclr();
}

int32_t tvk_line_idtblgetid(tvk_line *line, int32_t index, char *id_out) {
    return on_line(line, false, [&] { return tvk_idtblgetid(index, id_out); });
}
int32_t tvk_line_idtblgetidno(tvk_line *line) {
    return on_line(line, false, [&] { return tvk_idtblgetidno(); });
}
int32_t tvk_line_polling(tvk_line *line, int32_t *position, int32_t max_answers) {
    return on_line(line, true, [&] { return tvk_polling(position, max_answers); });
}
int32_t tvk_line_getcinffirst(tvk_line *line, tvk_cinf *info_out) {
    return on_line(line, false, [&] { return tvk_getcinffirst(info_out); });
}
int32_t tvk_line_getcinfnext(tvk_line *line, tvk_cinf *info_out) {
    return on_line(line, false, [&] { return tvk_getcinfnext(info_out); });
}
int32_t tvk_line_disconnect(tvk_line *line, int32_t mode, const tvk_discprm *target) {
    return on_line(line, true, [&] { return tvk_disconnect(mode, target); });
}
int32_t tvk_line_filerecv(tvk_line *line, const char *directory, const tvk_rcvprm *rcvprm) {
    return on_line(line, true, [&] { return tvk_filerecv(directory, rcvprm); });
}
int32_t tvk_line_filesend(tvk_line *line, const char *pattern, const tvk_sndprm *sndprm) {
    return on_line(line, true, [&] { return tvk_filesend(pattern, sndprm); });
}

int32_t tvk_line_setprogress(tvk_line *line, tvk_progress_proc proc, void *user) {
    if (!line) return TVK_BAD_ARGUMENT;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    line->proc = proc;
    line->user = user;
    tvk_sethwnd(0, 0x8001);
    return TVK_OK;
}

// Any thread: no lock, as tvk_stopreq itself.
int32_t tvk_line_stopreq(tvk_line *line) { return line ? tvk_stopreq() : TVK_BAD_ARGUMENT; }
int32_t tvk_line_geterrinf(tvk_line *line) { return line ? tvk_geterrinf() : TVK_BAD_ARGUMENT; }
int32_t tvk_line_getcomfname(tvk_line *line, char *name_out) {
    return line ? tvk_getcomfname(name_out) : TVK_BAD_ARGUMENT;
}

}  // extern "C"
