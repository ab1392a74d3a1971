// termios form of the line settings.
#include <termios.h>

#include "platform/termios_line.h"

namespace tvk {

namespace {
speed_t speed_code(uint32_t baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    default: return B0;
    }
}
constexpr tcflag_t FORMAT_BITS = CSIZE | PARENB | PARODD | CSTOPB;
}  // namespace

bool termios_from_line(const line_params &line, struct termios &t) {
    const speed_t speed = speed_code(line.baud_rate);
    if (speed == B0) return false;
    // Raw bytes in both directions: no translation, no echo, no signals, and
    // no software flow control. Bytes with a parity or framing error are
    // passed on as received (no INPCK, IGNPAR or PARMRK); the error shows in
    // the driver's counters only.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IGNPAR);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(FORMAT_BITS | CRTSCTS);
    t.c_cflag |= (line.data_bits == 7 ? CS7 : CS8) | CLOCAL | CREAD;
    if (line.parity == PARITY_ODD) t.c_cflag |= PARENB | PARODD;
    if (line.parity == PARITY_EVEN) t.c_cflag |= PARENB;
    if (line.stop_bits == TWO_STOP_BITS) t.c_cflag |= CSTOPB;
    // Reads return at once with what is there: the library bounds its own waits.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return true;
}

bool termios_same_line(const struct termios &want, const struct termios &got) {
    return (want.c_cflag & FORMAT_BITS) == (got.c_cflag & FORMAT_BITS) &&
           cfgetospeed(&want) == cfgetospeed(&got) && cfgetispeed(&want) == cfgetispeed(&got);
}

}  // namespace tvk
