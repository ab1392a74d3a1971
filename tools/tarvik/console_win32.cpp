// Console, Ctrl-C and progress messages on Windows: a message-only window
// receives the library's progress messages.
#include <windows.h>
#include <io.h>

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

HWND g_window = nullptr;

LRESULT CALLBACK progress_wndproc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == PROGRESS_MESSAGE) {
        on_progress(static_cast<uint32_t>(wparam), static_cast<int32_t>(lparam));
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wparam, lparam);
}

}  // namespace

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

// A console without escape sequences: the line is padded instead.
const char *line_clear() { return ""; }

void install_stop_handler() { SetConsoleCtrlHandler(console_handler, TRUE); }

void setup_progress_sink() {
    WNDCLASSA wc{};
    wc.lpfnWndProc = progress_wndproc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "tarvik_progress";
    RegisterClassA(&wc);
    g_window = CreateWindowExA(0, "tarvik_progress", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    tvk_sethwnd(reinterpret_cast<uintptr_t>(g_window), PROGRESS_MESSAGE);
}

void pump_after_call() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

}  // namespace tvk::tool
