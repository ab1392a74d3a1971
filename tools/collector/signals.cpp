/*
 * Routes stop signals to one detached thread that waits for them in a loop, so the callback runs
 * as ordinary code, not inside a signal handler.
 */
#include "tools/collector/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tvk::collector {

void take_signals(std::function<void(int signal)> on_stop) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Threads made later inherit this mask, so a stop signal stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_stop] {
        int sig = 0;
        bool stopping = false;
        for (;;) {
            if (sigwait(&set, &sig) != 0) continue;
            if (stopping) {
                // The second signal: the default action, now.
                signal(sig, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, sig);
                // While blocked here, the raised signal would only stay pending instead of ending
                // the process.
                pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
                raise(sig);
                return;
            }
            stopping = true;
            on_stop(sig);
        }
    }).detach();
}

}  // namespace tvk::collector
