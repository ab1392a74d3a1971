// The termios form of the line settings.
#pragma once

#include <termios.h>

#include "platform/line_codes.h"
#include "platform/port_backend.h"

namespace tvk {

// termios form of the line: speed, CS7/CS8, PARENB/PARODD, CSTOPB, raw,
// no flow control, CLOCAL|CREAD. Changes `t` in place (start from the
// device's current state); false for a speed termios has no code for.
bool termios_from_line(const line_params &line, struct termios &t);
// True when the device took the character format and speed of `want`.
bool termios_same_line(const struct termios &want, const struct termios &got);

}  // namespace tvk
