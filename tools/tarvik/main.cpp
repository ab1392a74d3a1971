// tarvik: host command line for the tarvik32 library.
//
// Talks to the stations of one serial line through the exported C API only
// (tarvik32.h): poll, show station records, receive files, send files,
// disconnect. Same source for Linux (termios, tvk_setportdev/tvk_setmsgproc)
// and Win32 (COM1..COM4, a message-only window for the progress messages);
// what differs lives in the *_posix.cpp and *_win32.cpp files.
#include <cstdio>
#include <exception>

#include "tarvik32.h"
#include "tools/common/json.h"
#include "tools/common/usage.h"
#include "tools/tarvik/help.h"
#include "tools/tarvik/options.h"
#include "tools/tarvik/report.h"
#include "tools/tarvik/session.h"

using namespace tvk::tool;

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 1 << 14);
    bool json = false;
    try {
        options o = parse_options(argc, argv, json);
        if (o.version && !o.help) {
            printf("tarvik %s\n", TVK_VERSION_STRING);
            return EXIT_OK;
        }
        if (o.help) {
            fputs(o.command.empty() ? tool_help().c_str() : command_help(o.command), stdout);
            return EXIT_OK;
        }
        return run_session(o);
    } catch (const usage_error &e) {
        fprintf(stderr, "tarvik: %s (see tarvik --help)\n", e.message.c_str());
        if (json) printf("%s\n", json_line({{"ok", false}, {"exit", EXIT_USAGE}, {"message", e.message}}).c_str());
        return EXIT_USAGE;
    } catch (const std::exception &e) {
        fprintf(stderr, "tarvik: %s\n", e.what());
        return EXIT_FAILED;
    }
}
