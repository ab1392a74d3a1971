// tarvik-station: emulated stations on one serial line, for testing a host.
//
// Runs the station emulator core on a pseudo-terminal (or a real serial
// device): the host opens the slave side as its COM port. Files in a
// station's serve directory are handed to a file receive; what the host sends
// is stored, and a .MOT stream is decoded back into a memory image.
#include <cstdio>
#include <exception>

#include "tarvik32_version.h"
#include "tools/common/usage.h"
#include "tools/station/options.h"
#include "tools/station/run.h"

using namespace tvk::tool;

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    try {
        station_options o = parse_station_options(argc, argv);
        if (o.version && !o.help) {
            printf("tarvik-station %s\n", TVK_VERSION_STRING);
            return 0;
        }
        if (o.help) {
            fputs(STATION_HELP, stdout);
            return 0;
        }
        return run_stations(o);
    } catch (const usage_error &e) {
        fprintf(stderr, "tarvik-station: %s (see tarvik-station --help)\n", e.message.c_str());
        return 2;
    } catch (const std::exception &e) {
        fprintf(stderr, "tarvik-station: %s\n", e.what());
        return 1;
    }
}
