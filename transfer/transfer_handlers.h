// The file transfer's answers in the state machine: the four cells of the
// link's table that read or advance a transfer, which the line gives its
// link (line_init).
#pragma once

#include "link/link_part.h"

namespace tvk {

extern const transfer_steps TRANSFER_ANSWERS;
inline const transfer_steps &transfer_answers() { return TRANSFER_ANSWERS; }

}  // namespace tvk
