/*
 * Turns argv into an options value or ends in a usage error. CLI11 does the parsing, but its help
 * and its handling of unknown arguments are switched off, so that the shared tool helpers word the
 * complaints. Help and version are only recorded as flags here; nothing is printed, and acting on
 * them is left to the caller.
 */
#include "tools/collector/options.h"

#include "tools/common/cli.h"
#include "tools/common/usage.h"

namespace tvk::collector {

// One literal joined from adjacent pieces, so each line carries its own \n. The defaults and exit
// codes it quotes are plain text that must be kept in step by hand.
const char *const COLLECTOR_HELP =
    "usage: tarvik-collector --config FILE [--check] [--quiet]\n"
    "\n"
    "Polls the stations of every configured line day and night, receives every\n"
    "file they announce into the data folder's inbox, sends what is queued in\n"
    "their outboxes, keeps a journal (SQLite) of every exchange, file and event,\n"
    "and serves a web page and a JSON API with a live event stream.\n"
    "\n"
    "Options:\n"
    "  --config FILE   the configuration (TOML): the data folder, [http], and one\n"
    "                  [[line]] table per line with its device, settings and\n"
    "                  stations; see the example configuration\n"
    "  --check         check the configuration, say what it sets up, and exit\n"
    "                  (0: valid, 2: every problem named with its line and key)\n"
    "  --quiet         no event lines on stderr\n"
    "  --version       print the version and exit\n"
    "  --help          print this help and exit\n"
    "\n"
    "The data folder holds journal.sqlite, inbox/LINE/STATION/ (files received),\n"
    "outbox/STATION/ (files to send: copy them in, or upload them through the\n"
    "page or POST /api/stations/STATION/outbox), sent/STATION/ and\n"
    "failed/STATION/ (files sent; files refused or failed, the cause in the\n"
    "journal). The HTTP interface listens on 127.0.0.1:8480 unless [http] listen\n"
    "says otherwise; an address other than loopback needs an access token\n"
    "(http.token_file), which clients send as Authorization: Bearer TOKEN.\n"
    "\n"
    "With an [mqtt] table it also reports to an MQTT broker (mqtt:// or mqtts://,\n"
    "the broker's certificate always verified): every station's and line's state\n"
    "(retained), every file received and every event, each kept in the journal\n"
    "until the broker acknowledged it; and it takes the commands the\n"
    "configuration allows (send, disconnect), each carried out once.\n"
    "\n"
    "SIGTERM or SIGINT ends every line's exchange (with its EOT), closes the\n"
    "journal and exits 0; a second signal ends the collector at once.\n"
    "\n"
    "exit status: 0 done, 1 the collector could not start (data folder, journal,\n"
    "HTTP address), 2 bad command line or configuration (a password file others\n"
    "may read, a CA file that holds no certificate, ...)\n";

options parse_options(int argc, char **argv) {
    options o;
    CLI::App app{"tarvik-collector"};
    // Removes CLI11's built-in help option. It would otherwise clash with the --help flag added
    // below, and would report a help request as a ParseError.
    app.set_help_flag();
    // Unknown arguments are collected for remaining() instead of making parse() throw.
    app.allow_extras();
    // CLI11 keeps references to the fields of o and writes them during parse(); an option that is
    // not given leaves its default.
    app.add_option("--config", o.config);
    app.add_flag("--check", o.check);
    app.add_flag("--quiet", o.quiet);
    app.add_flag("--version", o.version);
    app.add_flag("--help,-h", o.help);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        tool::usage_from_parse_error(e);
    }
    // Comes before the test for --config, so that a misspelt "--confg FILE" is reported as unknown
    // and not as a missing configuration.
    tool::refuse_unknown_options(app.remaining());
    // Only --help and --version lift the need for a configuration; --check still requires one.
    if (!o.help && !o.version && o.config.empty()) tool::usage_fail("--config FILE is needed");
    return o;
}

}  // namespace tvk::collector
