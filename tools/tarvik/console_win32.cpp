// Console, Ctrl-C and progress messages on Windows.
#include <windows.h>

#include <cstdio>

#include "tarvik32.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"
#include "tools/tarvik/stop.h"

namespace tvk::tool {

volatile sig_atomic_t g_stop = 0;

namespace {

BOOL WINAPI console_handler(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (g_stop) return FALSE;  // second Ctrl-C: default handling ends the process
        g_stop = 1;
        tvk_stopreq();
        return TRUE;
    }
    return FALSE;
}

// The progress messages are posted to no window (hwnd NULL), which puts them
// in this thread's own queue; a message hook sees them when the library's
// pump (or ours) takes them out. No window is made, so no display driver is
// loaded (Wine without one prints its errors about a window it cannot draw).
HHOOK g_hook = nullptr;

LRESULT CALLBACK progress_hook(int code, WPARAM removal, LPARAM lparam) {
    if (code == HC_ACTION && removal == PM_REMOVE) {
        MSG *m = reinterpret_cast<MSG *>(lparam);
        if (m->hwnd == nullptr && m->message == PROGRESS_MESSAGE) {
            on_progress(static_cast<uint32_t>(m->wParam), static_cast<int32_t>(m->lParam));
            m->message = WM_NULL;  // handled
        }
    }
    return CallNextHookEx(g_hook, code, removal, lparam);
}

// Wine's console draws over a Unix terminal and redraws a line character by
// character with cursor sequences: a bar redrawn in place floods it.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

enum class console_kind { none, plain, vt };

console_kind stderr_console() {
    static const console_kind kind = [] {
        HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
        DWORD mode = 0;
        if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode) || under_wine()) return console_kind::none;
        if (SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return console_kind::vt;
        return console_kind::plain;
    }();
    return kind;
}

}  // namespace

// A console the bar can be redrawn on; elsewhere (a file, a pipe, Wine) plain lines.
bool stderr_is_terminal() { return stderr_console() != console_kind::none; }

// A console with escape sequences clears the line; an older one gets the line padded.
const char *line_clear() { return stderr_console() == console_kind::vt ? "\033[K" : ""; }

void install_stop_handler() { SetConsoleCtrlHandler(console_handler, TRUE); }

void setup_progress_sink() {
    MSG m;
    PeekMessageA(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue exists from here on
    g_hook = SetWindowsHookExA(WH_GETMESSAGE, progress_hook, nullptr, GetCurrentThreadId());
    tvk_sethwnd(0, PROGRESS_MESSAGE);
}

void pump_after_call() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

}  // namespace tvk::tool
