// The command line on CLI11. Every option is known to the top level and may
// stand before or after the command (the commands fall through to it); which
// options apply to which command is checked once the line is parsed, so that
// a misplaced option is refused by name instead of being ignored.
#include "tools/tarvik/options.h"

#include <cstdlib>
#include <cstring>

#include "tools/common/baud.h"
#include "tools/common/cli.h"
#include "tools/common/names.h"
#include "tools/common/usage.h"
#include "tools/tarvik/help.h"

namespace tvk::tool {

namespace {

// A value check for CLI11: the message is prefixed with the option's name.
[[noreturn]] void refuse(const char *fmt, const std::string &value) {
    throw CLI::ValidationError(format(fmt, value.c_str()));
}

int number_in(const std::string &value, long long lo, long long hi) {
    long long v = 0;
    if (!parse_number(value, v) || v < lo || v > hi)
        throw CLI::ValidationError(format("'%s' is not a number in %lld..%lld", value.c_str(), lo, hi));
    return static_cast<int>(v);
}

void add_stations(options &o, const std::string &list) {
    size_t start = 0;
    while (true) {
        size_t comma = list.find(',', start);
        std::string id = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (std::string problem = station_id_problem(id); !problem.empty()) throw CLI::ValidationError(problem);
        if (o.stations.size() >= 128) throw CLI::ValidationError("at most 128 stations");
        o.stations.push_back(id);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Options that belong to some commands only, and those commands.
struct applicability {
    const char *option;
    const char *commands;
};
constexpr applicability APPLIES[] = {{"--all", " disconnect "},
                                     {"--count", " recv send "},
                                     {"--bytes", " recv send "},
                                     {"--kind", " send "},
                                     {"--dir", " recv "}};


}  // namespace

options parse_options(int argc, char **argv) {
    options o;
    if (const char *env = getenv("TARVIK_PORT"); env && *env) o.port = env;

    CLI::App app;
    app.set_help_flag();
    app.allow_extras();
    app.add_flag("-h,--help", o.help);
    app.add_flag("--version", o.version)->disable_flag_override();
    app.add_flag("--json", o.json)->disable_flag_override();
    app.add_flag("--quiet,--no-progress", o.quiet)->disable_flag_override();
    app.add_flag("--verbose", o.verbose)->disable_flag_override();
    app.add_flag("--all", o.all)->disable_flag_override();
    // A valued option may be given again: every value is checked, the last one holds.
    auto valued = [&app](const char *name) {
        return app.add_option(name)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    valued("--port")->each([&](const std::string &v) { o.port = v; });
    valued("--baud")->each([&](const std::string &v) {
        long long b = 0;
        if (!parse_number(v, b) || !is_baud_rate(b))
            refuse("'%s' is not one of 1200, 2400, 4800, 9600, 19200", v);
        o.baud = static_cast<int>(b);
    });
    valued("--data-bits")->each([&](const std::string &v) {
        if (v != "7" && v != "8") refuse("'%s' is not 7 or 8", v);
        o.data_bits = v[0] - '0';
    });
    valued("--parity")->each([&](const std::string &v) {
        if (v == "none" || v == "n" || v == "N") o.parity = 0;
        else if (v == "odd" || v == "o" || v == "O") o.parity = 1;
        else if (v == "even" || v == "e" || v == "E") o.parity = 2;
        else refuse("'%s' is not none, odd or even", v);
    });
    valued("--stop-bits")->each([&](const std::string &v) {
        if (v != "1" && v != "2") refuse("'%s' is not 1 or 2", v);
        o.stop_bits = v[0] - '0';
    });
    valued("--poll-timeout")->each([&](const std::string &v) { o.poll_timeout = number_in(v, 30, 300); });
    valued("--reply-timeout")->each([&](const std::string &v) { o.reply_timeout = number_in(v, 500, 10000); });
    valued("--retries")->each([&](const std::string &v) { o.retries = number_in(v, 0, 99); });
    valued("--station")->each([&](const std::string &v) { add_stations(o, v); });
    valued("--count")->each([&](const std::string &v) { o.count = number_in(v, 1, 65535); });
    valued("--bytes")->each([&](const std::string &v) { o.bytes = number_in(v, 0, 0x7FFFFFFF); });
    valued("--kind")->each([&](const std::string &v) { o.kind = number_in(v, 0, 255); });
    valued("--dir")->each([&](const std::string &v) {
        if (v.empty()) throw CLI::ValidationError("empty directory name");
        o.dir = v;
    });

    std::vector<std::string> patterns;
    for (const char *name : {"poll", "info", "recv", "send", "disconnect", "help"}) {
        CLI::App *sub = app.add_subcommand(name);
        sub->fallthrough();
        sub->allow_extras();
        sub->set_help_flag();
        if (strcmp(name, "send") == 0) sub->add_option("PATTERN", patterns);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        usage_from_parse_error(e);
    }

    // What no option took: unknown options, the command's stray arguments.
    std::vector<std::string> extras = app.remaining();
    refuse_unknown_options(extras);
    std::vector<CLI::App *> subs = app.get_subcommands();
    if (subs.empty()) {
        if (!extras.empty()) usage_fail("unknown command '%s'", extras[0].c_str());
        if (o.help || o.version) return o;
        usage_fail("no command given (poll, info, recv, send, disconnect)");
    }
    o.command = subs[0]->get_name();
    if (o.command == "help") {
        o.help = true;
        // The topic is parsed as the command it names, or left over when it names none.
        o.command = subs.size() > 1 ? subs[1]->get_name() : extras.empty() ? std::string() : extras[0];
        if (!o.command.empty() && !command_help(o.command)) usage_fail("unknown command '%s'", o.command.c_str());
        return o;
    }
    if (o.help) return o;
    if (subs.size() > 1) usage_fail("%s: unexpected argument '%s'", o.command.c_str(), subs[1]->get_name().c_str());
    if (o.command == "send") {
        patterns.insert(patterns.end(), extras.begin(), extras.end());
        if (patterns.empty()) usage_fail("send: no PATTERN given");
        if (patterns.size() > 1) usage_fail("send: one PATTERN only (quote wildcards)");
        o.pattern = patterns[0];
    } else if (!extras.empty()) {
        usage_fail("%s: unexpected argument '%s'", o.command.c_str(), extras[0].c_str());
    }
    for (const applicability &a : APPLIES)
        if (app.get_option(a.option)->count() > 0 && !strstr(a.commands, (" " + o.command + " ").c_str()))
            usage_fail("%s does not apply to %s", a.option, o.command.c_str());
    if (o.command == "disconnect") {
        if (o.all && !o.stations.empty()) usage_fail("disconnect: give --station or --all, not both");
        if (!o.all && o.stations.empty()) usage_fail("disconnect: give --station ID or --all");
    } else if (o.stations.empty()) {
        usage_fail("%s: no --station given", o.command.c_str());
    }
    if ((o.command == "recv" || o.command == "send") && o.stations.size() != 1)
        usage_fail("%s: exactly one --station", o.command.c_str());
    return o;
}

}  // namespace tvk::tool
