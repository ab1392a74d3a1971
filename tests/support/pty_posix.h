// A pseudo-terminal for the tests and benchmarks that run the real termios
// backend: the master side is the far end of the line.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace tvk::test {

// Opens a master ready for its slave to be opened; -1 on failure. The
// slave's device path goes to `slave_path`.
inline int open_pty_master(std::string &slave_path) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return -1;
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        close(master);
        return -1;
    }
    slave_path = ptsname(master);
    return master;
}

}  // namespace tvk::test
