// Console, stop signals and progress messages on Linux.
#include <signal.h>
#include <unistd.h>

#include "tarvik32.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"
#include "tools/tarvik/stop.h"

namespace tvk::tool {

volatile sig_atomic_t g_stop = 0;

namespace {

void on_signal(int sig) {
    if (g_stop) {  // second signal: give up at once
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_stop = 1;
    tvk_stopreq();
    static const char msg[] = "\ntarvik: stop requested, ending the exchange...\n";
    ssize_t r = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
}

void msgproc(uintptr_t, uint32_t message, uint32_t wparam, int32_t lparam) {
    if (message == PROGRESS_MESSAGE) on_progress(wparam, lparam);
}

}  // namespace

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

const char *line_clear() { return "\033[K"; }

void install_stop_handler() {
    // No SIGXFSZ to ignore: the library checks a file-size limit (ulimit -f)
    // before it writes, so the receive fails as a write failure.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void setup_progress_sink() {
    tvk_setmsgproc(msgproc);
    tvk_sethwnd(1, PROGRESS_MESSAGE);
}

void pump_after_call() { tvk_pumpmsgs(); }

}  // namespace tvk::tool
