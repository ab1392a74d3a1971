// The command line on CLI11. The line and output options belong to the top
// level and may stand before or after the command (each command falls
// through to the top); every command owns its own options, with CLI11's
// validators for their values and CLI11's excludes for --station against
// --all. An option of another command is refused by name ("--dir does not
// apply to poll") instead of being ignored.
#include "tools/tarvik/options.h"

#include <algorithm>
#include <cstring>

#include "tools/common/baud.h"
#include "tools/common/cli.h"
#include "tools/common/names.h"
#include "tools/common/usage.h"
#include "tools/tarvik/help.h"

namespace tvk::tool {

namespace {

// The commands whose options refuse_extras() searches. Each name must also be registered in
// parse_options(), because CLI11's get_subcommand() throws for a name it does not know.
constexpr const char *COMMAND_NAMES[] = {"poll", "info", "recv", "send", "disconnect"};
constexpr size_t MAX_STATIONS = 128;
constexpr const char BROADCAST_ID[] = "******";

struct parity_name {
    const char *name;
    int parity;
};
// Serves both as the list of accepted --parity values and as the map to the number kept in
// options, so a spelling that passes the check also has a number. For example, "E" gives 2.
constexpr parity_name PARITY_NAMES[] = {{"none", 0}, {"n", 0}, {"N", 0}, {"odd", 1},  {"o", 1},
                                        {"O", 1},    {"even", 2}, {"e", 2}, {"E", 2}};

// Keeps empty parts, so that the validator gets to see them: "A1,,A3" gives "A1", "" and "A3", and
// an empty list gives one empty ID.
std::vector<std::string> split_ids(const std::string &list) {
    std::vector<std::string> ids;
    for (size_t start = 0;;) {
        const size_t comma = list.find(',', start);
        ids.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return ids;
        start = comma + 1;
    }
}

// A --station value: one ID or a comma-separated list of them, each by the
// tools' rule for IDs; the broadcast address is only for disconnect --all.
CLI::Validator station_ids() {
    // By CLI11's convention an empty return accepts the value and other text is the error. The
    // first bad ID in the list decides the message.
    return CLI::Validator(
        [](std::string &list) {
            for (const std::string &id : split_ids(list)) {
                if (id == BROADCAST_ID)
                    return std::string("'******' is the broadcast address, which only 'disconnect --all' may use");
                if (std::string problem = station_id_problem(id); !problem.empty()) return problem;
            }
            return std::string();
        },
        "ID[,ID...]");
}

// No variable is bound; the text stays in the option until parse_options() fetches it. With
// TakeLast a repeated option is no error: "--baud 1200 --baud 9600" gives 9600.
CLI::Option *valued(CLI::App *app, const std::string &name) {
    return app->add_option(name)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Every --station value, checked whole; split into IDs once parsed.
CLI::Option *add_stations(CLI::App *app, std::vector<std::string> &lists) {
    // A vector option would otherwise go on taking the arguments behind its value, and "send
    // --station A1 DATA.BIN" would lose its PATTERN to the station list.
    return app->add_option("--station", lists)->check(station_ids())->allow_extra_args(false);
}

// What a command line must hold beyond what each option checks alone.
void check_combination(const options &o) {
    if (o.command == "disconnect") {
        if (!o.all && o.stations.empty()) usage_fail("disconnect: give --station ID or --all");
    } else if (o.stations.empty()) {
        usage_fail("%s: no --station given", o.command.c_str());
    }
    if (o.stations.size() > MAX_STATIONS) usage_fail("--station: at most %zu stations", MAX_STATIONS);
    // Looks for each ID only among those before it; getting the end of that range back means it is
    // new. With A1,A2,A1 the third finds the first and is refused.
    for (size_t i = 0; i < o.stations.size(); ++i)
        if (std::find(o.stations.begin(), o.stations.begin() + static_cast<long>(i), o.stations[i]) !=
            o.stations.begin() + static_cast<long>(i))
            usage_fail("--station: %s is named twice", o.stations[i].c_str());
    if ((o.command == "recv" || o.command == "send") && o.stations.size() != 1)
        usage_fail("%s: exactly one --station", o.command.c_str());
}

// What no option took: an option of another command, an unknown option, a
// stray argument.
void refuse_extras(const CLI::App &app, const std::string &command, const std::vector<std::string> &extras) {
    // Options are looked at before stray arguments. "poll --dir out" leaves both "--dir" and
    // "out", and the useful message is the one about --dir.
    for (const std::string &x : extras) {
        if (x.size() < 2 || x[0] != '-') continue;
        // Cuts "--dir=out" down to "--dir", the form under which the option is registered.
        const std::string name = x.substr(0, x.find('='));
        for (const char *other : COMMAND_NAMES)
            if (!command.empty() && command != other && app.get_subcommand(other)->get_option_no_throw(name))
                usage_fail("%s does not apply to %s", name.c_str(), command.c_str());
    }
    refuse_unknown_options(extras);
    if (!extras.empty()) {
        if (command.empty()) usage_fail("unknown command '%s'", extras[0].c_str());
        usage_fail("%s: unexpected argument '%s'", command.c_str(), extras[0].c_str());
    }
}

}  // namespace

options parse_options(int argc, char **argv, bool &json_asked) {
    options o;
    CLI::App app;
    // Removes CLI11's own help flag, which would end the parse with an exception, so that -h can
    // be an ordinary flag here.
    app.set_help_flag();
    // Leftovers are collected instead of making the parse fail, which lets refuse_extras() word
    // the message.
    app.allow_extras();
    app.add_flag("-h,--help", o.help);
    CLI::Option *json = app.add_flag("--json", o.json)->disable_flag_override();
    app.add_flag("--version", o.version)->disable_flag_override();
    app.add_flag("--quiet,--no-progress", o.quiet)->disable_flag_override();
    app.add_flag("--verbose", o.verbose)->disable_flag_override();

    // The line options.
    valued(&app, "--port")->envname("TARVIK_PORT");
    std::string parity = "none";
    valued(&app, "--baud")->check(worded(decimal() & CLI::IsMember(std::vector<int>(std::begin(BAUD_RATES),
                                                                                     std::end(BAUD_RATES))),
                                         "'%s' is not one of 1200, 2400, 4800, 9600, 19200"));
    valued(&app, "--data-bits")->check(worded(decimal() & CLI::IsMember({7, 8}), "'%s' is not 7 or 8"));
    std::vector<std::string> parity_names;
    for (const parity_name &p : PARITY_NAMES) parity_names.push_back(p.name);
    valued(&app, "--parity")->check(worded(CLI::IsMember(parity_names), "'%s' is not none, odd or even"));
    valued(&app, "--stop-bits")->check(worded(decimal() & CLI::IsMember({1, 2}), "'%s' is not 1 or 2"));
    valued(&app, "--poll-timeout")->check(number_in(30, 300));
    valued(&app, "--reply-timeout")->check(number_in(500, 10000));
    valued(&app, "--retries")->check(number_in(0, 99));

    // The commands and their own options.
    std::vector<std::string> poll_ids, info_ids, recv_ids, send_ids, disconnect_ids, patterns;
    std::string help_topic;
    auto command = [&app](const char *name) {
        CLI::App *sub = app.add_subcommand(name);
        // Lets options of the top level, such as --baud, stand behind the command as well.
        sub->fallthrough();
        sub->allow_extras();
        sub->set_help_flag();
        return sub;
    };
    add_stations(command("poll"), poll_ids);
    add_stations(command("info"), info_ids);
    CLI::App *recv = command("recv");
    add_stations(recv, recv_ids);
    valued(recv, "--count")->check(number_in(1, 65535));
    valued(recv, "--bytes")->check(number_in(0, 0x7FFFFFFF));
    valued(recv, "--dir")->check(CLI::Validator(
        [](std::string &v) { return v.empty() ? std::string("empty directory name") : std::string(); }, "DIR"));
    CLI::App *send = command("send");
    add_stations(send, send_ids);
    valued(send, "--count")->check(number_in(1, 65535));
    valued(send, "--bytes")->check(number_in(0, 0x7FFFFFFF));
    valued(send, "--kind")->check(number_in(0, 255));
    // Takes any number of arguments so that a second one can be answered with the hint about
    // quoting.
    send->add_option("PATTERN", patterns);
    CLI::App *disconnect = command("disconnect");
    CLI::Option *stations = add_stations(disconnect, disconnect_ids);
    disconnect->add_flag("--all", o.all)->disable_flag_override()->excludes(stations);
    command("help")->add_option("COMMAND", help_topic);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // The bound o.json may not be set yet when the parse fails, so the flag's own count is
        // asked.
        json_asked = json->count() > 0;
        if (dynamic_cast<const CLI::ExcludesError *>(&e))
            usage_fail("disconnect: give --station or --all, not both");
        usage_from_parse_error(e);
    }
    json_asked = o.json;

    const std::vector<CLI::App *> subs = app.get_subcommands();
    o.command = subs.empty() ? std::string() : subs[0]->get_name();
    if (o.command == "help") {
        o.help = true;
        // A known command name after help is parsed as a second subcommand; another word ends up
        // in help_topic. With neither, the command stays empty, which selects the general help.
        o.command = subs.size() > 1 ? subs[1]->get_name() : help_topic;
        if (!o.command.empty() && !command_help(o.command)) usage_fail("unknown command '%s'", o.command.c_str());
        return o;
    }
    // The argument true includes what the subcommands left over, since they collect their own
    // extras.
    refuse_extras(app, o.command, app.remaining(true));
    if (o.command.empty()) {
        if (o.help || o.version) return o;
        usage_fail("no command given (poll, info, recv, send, disconnect)");
    }
    // Leaves before the checks for required options, so "poll --help" works without a --station.
    if (o.help) return o;
    if (subs.size() > 1) usage_fail("%s: unexpected argument '%s'", o.command.c_str(), subs[1]->get_name().c_str());

    // The values, each checked by its validator (the last one given holds).
    auto value = [&app](CLI::App *where, const char *name, auto &out) {
        // An option that is absent or was not given leaves the default in place, so a count of -1
        // still means "not given" later.
        if (CLI::Option *opt = where->get_option_no_throw(name); opt && opt->count() > 0) opt->results(out);
    };
    value(&app, "--port", o.port);
    value(&app, "--baud", o.baud);
    value(&app, "--data-bits", o.data_bits);
    value(&app, "--parity", parity);
    for (const parity_name &p : PARITY_NAMES)
        if (parity == p.name) o.parity = p.parity;
    value(&app, "--stop-bits", o.stop_bits);
    value(&app, "--poll-timeout", o.poll_timeout);
    value(&app, "--reply-timeout", o.reply_timeout);
    value(&app, "--retries", o.retries);
    CLI::App *mine = app.get_subcommand(o.command);
    value(mine, "--count", o.count);
    value(mine, "--bytes", o.bytes);
    value(mine, "--kind", o.kind);
    value(mine, "--dir", o.dir);
    // Only one command was parsed, so at most one of these lists has entries. The order given is
    // kept.
    for (const std::vector<std::string> *lists : {&poll_ids, &info_ids, &recv_ids, &send_ids, &disconnect_ids})
        for (const std::string &list : *lists)
            for (const std::string &id : split_ids(list)) o.stations.push_back(id);

    if (o.command == "send") {
        if (patterns.empty()) usage_fail("send: no PATTERN given");
        if (patterns.size() > 1) usage_fail("send: one PATTERN only (quote wildcards)");
        o.pattern = patterns[0];
    }
    check_combination(o);
    return o;
}

}  // namespace tvk::tool
