/*
 * Carries one command from port name to exit code: it resolves the port, prepares progress display
 * and stop handling, opens the line, runs the command, closes the line and prints. A failed open
 * skips the command but fills the same report, so both ways end in print_report. The progress
 * flags are set and the device is selected before the open.
 */
#include "tools/tarvik/session.h"

#include <cstdio>
#include <iterator>

#include "tarvik32.h"
#include "tools/common/baud.h"
#include "tools/common/json.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/progress.h"
#include "tools/tarvik/stop.h"

namespace tvk::tool {

namespace {

// The library takes the baud rate as a position in BAUD_RATES, so the option must hold a rate from
// that table; with no match the index stays 0, the first entry.
tvk_comprm settings_of(const options &o) {
    tvk_comprm s{};
    for (int i = 0; i < static_cast<int>(std::size(BAUD_RATES)); ++i)
        if (BAUD_RATES[i] == o.baud) s.baud_index = i;
    s.data_bits_index = o.data_bits == 7 ? 1 : 0;
    s.parity = o.parity;
    s.stop_bits = o.stop_bits;
    s.poll_timeout = o.poll_timeout;
    s.reply_timeout = o.reply_timeout;
    s.retry_limit = o.retries;
    return s;
}

// Needs an open line. Any name not matched above the last return runs the disconnect, so a new
// command needs its own test before it.
report run_command(const options &o) {
    if (o.command == "poll") return run_poll(o, false);
    if (o.command == "info") return run_poll(o, true);
    if (o.command == "recv") return run_recv(o);
    if (o.command == "send") return run_send(o);
    return run_disconnect(o);
}

void print_report(const options &o, const port_info &port, const report &rep) {
    const outcome &out = rep.out;
    if (o.json) {
        json j = {{"command", o.command},     {"ok", out.exit_code == 0},   {"exit", out.exit_code},
                  {"port", o.port},           {"device", port.device},      {"result", out.library_result},
                  {"error_word", out.error_word}, {"causes", out.causes},   {"message", out.message}};
        // Added after the common keys, so a command's field of the same name replaces the common
        // one.
        if (rep.fields)
            for (const auto &[key, value] : rep.fields->items()) j[key] = value;
        if (!rep.notes.empty()) j["notes"] = rep.notes;
        printf("%s\n", json_line(j).c_str());
    } else {
        fputs(rep.text.c_str(), stdout);
        // Flushed before the stderr lines so that the report comes first when both streams go to
        // the same place.
        fflush(stdout);
        for (const std::string &n : rep.notes) fprintf(stderr, "tarvik: note: %s\n", n.c_str());
        for (const std::string &d : out.details) fprintf(stderr, "tarvik: %s\n", d.c_str());
        if (!out.message.empty()) fprintf(stderr, "tarvik: %s\n", out.message.c_str());
    }
    fflush(stdout);
}

}  // namespace

int run_session(const options &o) {
    port_info port = resolve_port(o.port);
    g_progress.enabled = !o.json && !o.quiet;
    g_progress.terminal = stderr_is_terminal() && !o.verbose;
    g_progress.every = o.verbose;
    setup_progress_sink();
    install_stop_handler();
    select_device(port);
    tvk_comprm settings = settings_of(o);
    int32_t r = tvk_open(port.index, &settings);
    report rep;
    if (r != 0) {
        rep.out = plain_failure(EXIT_PORT, r == TVK_BAD_ARGUMENT ? "the line settings are out of range"
                                                                 : open_failure_reason(o, port));
        rep.out.library_result = r;
    } else {
        rep = run_command(o);
        tvk_close();
        if (port.network && (rep.out.error_word & TVK_ERR_LINEGONE))
            rep.notes.push_back("on a network line this is also how a line server that serves one host at a time "
                                "turns away a second host (ser2net answers \"Port already in use\" and closes the "
                                "connection)");
        // A stop request only replaces success: a command that failed keeps its own exit code. The
        // test after it is separate because a command may return EXIT_STOPPED itself, and a
        // message it gave is kept.
        if (stop_requested() && rep.out.exit_code == EXIT_OK) rep.out.exit_code = EXIT_STOPPED;
        if (rep.out.exit_code == EXIT_STOPPED && rep.out.message.empty()) rep.out.message = o.command + ": stopped";
    }
    print_report(o, port, rep);
    return rep.out.exit_code;
}

}  // namespace tvk::tool
