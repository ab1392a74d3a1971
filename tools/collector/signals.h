// SIGTERM and SIGINT, taken by one thread with sigwait (blocked in every
// other thread): the first asks for a clean stop, a second ends the process
// at once by that signal. SIGPIPE and SIGXFSZ are ignored, so a closed
// client or a file-size limit is an error, not the end.
#pragma once

#include <functional>

namespace tvk::collector {

// Call before any thread is made. on_stop runs on the signal thread.
void take_signals(std::function<void(int signal)> on_stop);

}  // namespace tvk::collector
