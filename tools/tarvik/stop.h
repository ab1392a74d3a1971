// The stop request of Ctrl-C / SIGTERM, set from a signal or console handler.
#pragma once

#include <csignal>

namespace tvk::tool {

extern volatile sig_atomic_t g_stop;
inline bool stop_requested() { return g_stop != 0; }

}  // namespace tvk::tool
