/*
 * Builds the general help from three pieces and looks up the help of a single command by name. The
 * general text is a fixed head, the port lines that the platform file supplies through
 * port_help_lines(), and a fixed tail, joined anew on each call. The command texts are constants
 * in a table that command_help() searches. parse_options() uses that search to tell a known help
 * topic from an unknown one, and main() writes the chosen text to stdout. The option limits quoted
 * here are plain text, so they have to be changed together with the validators in options.cpp.
 */
#include "tools/tarvik/help.h"

namespace tvk::tool {

namespace {

// Ends right after the heading of the line options because tool_help() puts the platform's --port
// lines next. The final newline is needed, or the first port line would run on behind the heading.
constexpr const char *TOOL_HELP_HEAD =
    "usage: tarvik [OPTIONS] COMMAND [COMMAND OPTIONS]\n"
    "\n"
    "Host side of a tarvik32 serial line: one port, stations addressed by\n"
    "6-character IDs.\n"
    "\n"
    "commands:\n"
    "  poll        poll stations and tell which ones answered\n"
    "  info        poll stations and print their station records\n"
    "  recv        receive files from one station into a directory\n"
    "  send        send the files that match a pattern to one station\n"
    "  disconnect  tell one station, several, or all stations to disconnect\n"
    "  help [CMD]  this text, or the help of one command\n"
    "\n"
    "line options (every command):\n";

// Continues the option list that the port lines began, so it starts with --baud and keeps their
// layout: descriptions start after 21 characters. The ranges repeat the checks in parse_options()
// (30..300, 500..10000, 0..99), and the defaults repeat the initial values in the options struct.
constexpr const char *TOOL_HELP_TAIL =
    "  --baud B           1200, 2400, 4800, 9600 or 19200 (default 9600)\n"
    "  --data-bits N      8 or 7 (default 8)\n"
    "  --parity P         none, odd or even (default none)\n"
    "  --stop-bits N      1 or 2 (default 1)\n"
    "  --poll-timeout MS  30..300: wait for a poll reply (default 100)\n"
    "  --reply-timeout MS 500..10000: other answers wait twice this (default 1000)\n"
    "  --retries N        0..99 retries per exchange (default 3)\n"
    "\n"
    "output options:\n"
    "  --json             one JSON object on stdout, no progress display\n"
    "  --quiet            no progress display\n"
    "  --no-progress      same as --quiet\n"
    "  --verbose          every progress message as a line of its own\n"
    "  -h, --help         help (after a command: that command's help)\n"
    "  --version          the version of the tool and its library\n"
    "\n"
    "A progress bar is drawn on stderr when it is a terminal; otherwise progress\n"
    "is printed as plain lines. Ctrl-C asks the running exchange to stop; the\n"
    "tool then exits with 4. A second Ctrl-C ends the tool at once, without\n"
    "waiting for the exchange to end (the station then times out by itself).\n"
    "\n"
    "exit codes:\n"
    "  0  done\n"
    "  1  the exchange or transfer failed (the message names the cause)\n"
    "  2  usage error (bad option or value)\n"
    "  3  the port cannot be opened\n"
    "  4  stopped by Ctrl-C or SIGTERM\n"
    "  5  nothing to do: no station answered (poll, info), the station has no\n"
    "     files (recv), no file matches the pattern (send)\n";

// The limit of 128 is MAX_STATIONS in options.cpp, "each once" is the duplicate test in
// check_combination(), and the ban on ****** is enforced by the --station validator. A change to
// one of those rules has to be made in this text too.
constexpr const char *POLL_HELP =
    "usage: tarvik poll --station ID [--station ID ...] [line options]\n"
    "\n"
    "Polls every station once, in the order given, and tells which answered.\n"
    "\n"
    "  --station ID   station to poll, 1..6 characters; repeat it or give a\n"
    "                 comma-separated list (--station A1,A2,A3); up to 128,\n"
    "                 each once; not ****** (the broadcast address is for\n"
    "                 disconnect --all only)\n"
    "\n"
    "exit: 0 at least one station answered, 5 none answered, 1 a poll failed,\n"
    "3 port, 4 stopped.\n";

// Refers to the poll text for --station and for the exit codes, so an edit of POLL_HELP also
// changes what this text promises.
constexpr const char *INFO_HELP =
    "usage: tarvik info --station ID [--station ID ...] [line options]\n"
    "\n"
    "Polls the stations and prints the station record of each one that\n"
    "answered. STATUS and KIND are values the station defines (0..255; 0..15\n"
    "for the kind of a short reply): the tool shows them as the station sent\n"
    "them. REPLY says how the station answered: the full reply gives status,\n"
    "kind, the number of files it holds (FILES) and their total size (BYTES);\n"
    "the short reply gives status and kind only (FILES and BYTES show -, and\n"
    "are null in --json); \"flag 0x20\" marks a short reply with the station's\n"
    "flag set.\n"
    "\n"
    "  --station ID   as for poll\n"
    "\n"
    "exit: as for poll.\n";

// The bare percent sign in "100 %" is fine because main() writes the text with fputs. Passed as a
// printf format, it would be read as the start of a conversion.
constexpr const char *RECV_HELP =
    "usage: tarvik recv --station ID [--count N] [--bytes TOTAL] [--dir DIR]\n"
    "                   [line options]\n"
    "\n"
    "Receives N files from the station into DIR (made when missing, and\n"
    "removed again when no file arrived). Names come from the station (8.3\n"
    "names); an existing file of the same name is replaced once the new one is\n"
    "complete. A file that fails is deleted, never left half-written; files\n"
    "received completely before a failure stay.\n"
    "\n"
    "  --station ID    station to receive from\n"
    "  --count N       files to receive (default: the file count the station\n"
    "                  reports when polled). A station sends every file it\n"
    "                  holds: with fewer asked for, the transfer ends in a\n"
    "                  protocol error after them (they are kept); with more,\n"
    "                  the station ends it after its last file\n"
    "  --bytes TOTAL   their total size, the 100 % mark of the progress\n"
    "                  (default: the total the station reports when polled)\n"
    "  --dir DIR       target directory (default: the current directory)\n"
    "\n"
    "exit: 0 every file received, 1 failed, 5 the station has no files,\n"
    "3 port, 4 stopped.\n";

constexpr const char *SEND_HELP =
    "usage: tarvik send --station ID [--count N] [--bytes TOTAL] [--kind K]\n"
    "                   [line options] PATTERN\n"
    "\n"
    "Sends the files that match PATTERN to the station in one transfer. The\n"
    "last part of PATTERN may hold wildcards (quote it: 'out/*.BIN'); it is\n"
    "matched as the platform matches names: case-sensitively on Linux ('*.bin'\n"
    "does not match DATA.BIN), regardless of case on Windows. The files go out\n"
    "in name order (by byte value: upper case before lower case).\n"
    "Names must be 8.3 names without spaces. Every file is checked before the\n"
    "transfer starts; one that cannot be sent is named with the reason.\n"
    "How a file goes on the line depends on its name:\n"
    "  NAME.MOT     Motorola S-records, converted to the compact record stream:\n"
    "               S0 (header), S1/S2/S3 (data) and S7/S8/S9 (end) records, one\n"
    "               per line of at most 127 characters, no empty lines and no\n"
    "               S5/S6 count records. Needs NAME.MAP beside it: its first\n"
    "               line that starts with R or B and a space and holds an H\n"
    "               gives the address limit, the 8 hex digits that follow the H\n"
    "               and one more character ('R  H 00100000'); records at or\n"
    "               above the limit are left out\n"
    "  CONFIG.VQX   device configuration, sent line by line, upper-cased; must\n"
    "               start with the text CONFIG.VQX\n"
    "  any other    sent unchanged\n"
    "\n"
    "  --station ID    station to send to\n"
    "  --count N       files to send: the first N that match (default, and at\n"
    "                  most: the number of matching files)\n"
    "  --bytes TOTAL   announced total size (default: the sum of their sizes)\n"
    "  --kind K        0..255 (default 0); 15: files ending in .MAP are not sent\n"
    "\n"
    "exit: 0 every file sent, 1 failed (also: a file that cannot be sent, a\n"
    "directory that cannot be read), 5 no file matches, 3 port, 4 stopped.\n";

// The parentheses in the usage line stand for a choice that must be made: check_combination()
// refuses the command with neither --station nor --all, and CLI11's excludes refuses it with both.
constexpr const char *DISCONNECT_HELP =
    "usage: tarvik disconnect (--station ID [--station ID ...] | --all)\n"
    "                         [line options]\n"
    "\n"
    "  --station ID   disconnect this station and wait for its acknowledgement\n"
    "                 (repeat it or give a list for several)\n"
    "  --all          disconnect every station at once (broadcast to ******);\n"
    "                 no answer is awaited\n"
    "\n"
    "exit: 0 done, 1 a station did not acknowledge, 3 port, 4 stopped.\n";

// Both pointers refer to string literals, which live as long as the program, so nothing here is
// owned or freed.
struct command_entry {
    const char *name;
    const char *help;
};

// Must hold every command that parse_options() can return together with help set. main() passes
// the result of command_help() straight to fputs, so a command registered there without a row here
// would hand fputs a null pointer on "COMMAND --help". The word help has no row itself.
constexpr command_entry COMMANDS[] = {{"poll", POLL_HELP},
                                      {"info", INFO_HELP},
                                      {"recv", RECV_HELP},
                                      {"send", SEND_HELP},
                                      {"disconnect", DISCONNECT_HELP}};

}  // namespace

// The head is turned into a std::string first because two plain char pointers cannot be added. The
// result is a new string, so a caller that takes c_str() from it must use the pointer before that
// string goes away.
std::string tool_help() { return std::string(TOOL_HELP_HEAD) + port_help_lines() + TOOL_HELP_TAIL; }

// The comparison is by content, exact and case-sensitive: "poll" finds its text, "Poll" does not.
// The returned pointer stays valid for the whole run.
const char *command_help(const std::string &command) {
    for (const command_entry &c : COMMANDS)
        if (command == c.name) return c.help;
    // parse_options() relies on this null to report "help frob" as an unknown command.
    return nullptr;
}

}  // namespace tvk::tool
