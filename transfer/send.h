// File send: the steps of tvk_filesend.
#pragma once

#include <cstdint>

#include "tarvik32.h"

namespace tvk {

struct line;

// Sends one file, opening the transfer or continuing the open one for the
// same station. 0, -1 or -11.
int32_t send_file(line &ln, const char *path, const tvk_sndprm *sndprm);
// One run of the state machine for the send transfer: the send request goes
// out first when the transfer is new, the file header when the previous file
// has ended. 0 when the run ended RUN_OK, else -1.
int32_t send_exchange(line &ln);
// tvk_filesend after its argument checks and the per-call reset: 0, -1, -11
// or -15 (nothing matches the pattern).
int32_t file_send(line &ln, const char *pattern, const tvk_sndprm *sndprm);

}  // namespace tvk
