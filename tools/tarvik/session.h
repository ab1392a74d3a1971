// One run of tarvik: open the port, run the command, report, close.
#pragma once

#include "tools/tarvik/options.h"

namespace tvk::tool {

// Returns the exit code; throws usage_error for a port the platform cannot open.
int run_session(const options &o);

}  // namespace tvk::tool
