// File send: the steps of tvk_filesend.
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "tarvik32.h"

namespace tvk {

struct line;

// Sends one file, opening the transfer or continuing the open one for the
// same station. RESULT_OK, RESULT_FAILED or RESULT_STOPPED.
result send_one_file(line &ln, const char *path, const tvk_sndprm *sndprm);
// One run of the state machine for the send transfer: the send request goes
// out first when the transfer is new, the file header when the previous file
// has ended. RESULT_OK when the run ended RUN_OK, else RESULT_FAILED.
result send_exchange(line &ln);
// tvk_filesend after its argument checks and the per-call reset: RESULT_OK,
// RESULT_FAILED, RESULT_STOPPED or RESULT_BAD_ARGUMENT (nothing matches the
// pattern).
result send_matching_files(line &ln, const char *pattern, const tvk_sndprm *sndprm);

}  // namespace tvk
