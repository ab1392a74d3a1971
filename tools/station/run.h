// One run of tarvik-station: the stations on their line until a signal,
// --exit-after-disconnect or --timeout ends it.
#pragma once

#include "tools/station/options.h"

namespace tvk::tool {

// Returns the exit code (0 clean, 3 --timeout reached); throws
// usage_error for a serve directory that cannot be read, std::exception for
// a line that cannot be set up.
int run_stations(const station_options &o);

}  // namespace tvk::tool
