// A test seam for the crash tests: with TVK_COLLECTOR_CRASH_AT=POINT:N in
// the environment, the process kills itself (SIGKILL) the N-th time it
// passes POINT, so a test can stop it exactly between two steps of a move
// and check what a restart makes of it. Without the variable nothing happens.
#pragma once

namespace tvk::collector {

void load_crash_point();        // reads the variable once, at start
void crash_point(const char *point);

}  // namespace tvk::collector
