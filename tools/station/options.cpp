// The command line on CLI11. Every option is one entry of OPTIONS, which
// serves the command line and the --config files alike (NAME VALUE lines).
#include "tools/station/options.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tools/common/baud.h"
#include "tools/common/cli.h"
#include "tools/common/names.h"
#include "tools/common/usage.h"

namespace tvk::tool {

using namespace tvk::emu;

namespace {

// Both bounds are inclusive. Callers cast the result to narrower types without a further test, so
// lo and hi must fit the target type. As elsewhere in these parsers, the code after usage_fail
// relies on it not returning.
long long number(const std::string &what, const std::string &v, long long lo, long long hi) {
    long long n = 0;
    if (!parse_number(v, n) || n < lo || n > hi)
        usage_fail("%s: '%s' is not a number in %lld..%lld", what.c_str(), v.c_str(), lo, hi);
    return n;
}

double rate(const std::string &what, const std::string &v) {
    char *end = nullptr;
    double r = strtod(v.c_str(), &end);
    // The empty test is needed because strtod turns an empty string into 0 with nothing left over.
    // A character left at end means trailing text, as in 0.5x. The range is written as a negated
    // conjunction so that NaN, which fails every comparison, is refused too.
    if (v.empty() || *end || !(r >= 0.0 && r <= 1.0))
        usage_fail("%s: '%s' is not a rate in 0..1", what.c_str(), v.c_str());
    return r;
}

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    // getline reports no field after a final separator, so it is added here: "a," gives "a" and
    // "", and the empty last field is then refused by the caller instead of being overlooked. An
    // empty input gives no fields at all, which is why callers test parts.empty().
    if (!s.empty() && s.back() == sep) out.push_back("");
    return out;
}

// An empty string from station_id_problem means the id is acceptable; any other text is the reason
// shown to the user.
void check_id(const std::string &id, const char *what) {
    if (std::string problem = station_id_problem(id); !problem.empty()) usage_fail("%s: %s", what, problem.c_str());
}

// Reads ID,KEY=VALUE,... from left to right into a fresh option, so fields not given keep their
// defaults and a repeated key takes its last value. The text is cut at commas before anything
// else, so a value such as a serve path cannot contain one.
station_option parse_station(const std::string &text) {
    std::vector<std::string> parts = split(text, ',');
    station_option s;
    s.cfg.id = parts.empty() ? "" : parts[0];
    check_id(s.cfg.id, "--station");
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string key = parts[i], value;
        // Only the first equals sign separates key and value, so serve=a=b yields the value a=b.
        // The position is kept in eq, because later tests must tell a key without a sign from one
        // with an empty value.
        size_t eq = key.find('=');
        if (eq != std::string::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
        }
        std::string what = "--station " + s.cfg.id + " " + key;
        // The two words choose between reply_form::long21 and reply_form::short22; a missing value
        // arrives as an empty string and fails here as well.
        if (key == "reply") {
            if (value == "full") s.cfg.form = reply_form::long21;
            else if (value == "short") s.cfg.form = reply_form::short22;
            else usage_fail("%s: '%s' is not full or short", what.c_str(), value.c_str());
        } else if (key == "form") {
            // This key is recognised only to point the user to reply=, instead of ending in the
            // general unknown field message.
            usage_fail("%s: the poll reply is chosen with reply=full or reply=short", what.c_str());
        } else if (key == "status") s.cfg.status = static_cast<uint8_t>(number(what, value, 0, 255));
        else if (key == "kind") s.cfg.kind = static_cast<uint8_t>(number(what, value, 0, 255));
        else if (key == "serve") s.serve = value;
        else if (key == "store") s.store = value;
        else if (key == "files") s.cfg.file_count = static_cast<int16_t>(number(what, value, -32768, 32767));
        else if (key == "bytes") s.cfg.total_bytes = static_cast<uint32_t>(number(what, value, 0, 0xFFFFFFFFLL));
        else if (key == "flag20" && eq == std::string::npos) s.cfg.flag20 = true;
        else if (key == "once" && eq == std::string::npos) s.cfg.hand_over_once = true;
        else if (key == "delay") s.cfg.response_delay_ms = static_cast<uint32_t>(number(what, value, 0, 10000));
        else if (key == "block") s.cfg.block_size = static_cast<size_t>(number(what, value, 0, 4190));
        else if (key == "timeout") s.cfg.reply_timeout_ms = static_cast<uint32_t>(number(what, value, 10, 60000));
        else if (key == "retries") s.cfg.retry_limit = static_cast<int>(number(what, value, 0, 99));
        else usage_fail("--station %s: unknown field '%s'", s.cfg.id.c_str(), parts[i].c_str());
        // Catches keys such as serve or store given without an equals sign, which would otherwise
        // pass with an empty value; serve= with nothing after it is accepted. The two bare words
        // flag20 and once are exempt. Written with a value, as in once=1, they match no branch
        // above and are refused as unknown.
        if (eq == std::string::npos && key != "flag20" && key != "once") usage_fail("%s needs a value (%s=...)", what.c_str(), key.c_str());
    }
    return s;
}

// The points a kind strikes at, as the help names them.
std::string points_of(fault_kind k) {
    std::string list;
    // Starts at 1 because the messages add "or any" themselves, while parse_fault starts at 0 to
    // accept every point name. Both loops end at repeat_answer, so a point declared after it would
    // be neither listed nor accepted until the bounds are changed.
    for (int p = 1; p <= static_cast<int>(fault_point::repeat_answer); ++p)
        if (fault_applies(k, static_cast<fault_point>(p)))
            list += (list.empty() ? "" : ", ") + std::string(point_name(static_cast<fault_point>(p)));
    return list;
}

// A fault that could never strike is refused rather than taken and never seen.
void refuse_idle_fault(const std::string &head, const fault_rule &r) {
    // The kind and point must fit together before the file and block limits are looked at. The
    // message lists the points that would work for this kind.
    if (!fault_applies(r.kind, r.point))
        usage_fail("--fault %s: this kind strikes only at %s (or any)", head.c_str(), points_of(r.kind).c_str());
    const fault_point p = r.point;
    const bool any = p == fault_point::any;
    const bool file_point = p == fault_point::header || p == fault_point::block || p == fault_point::header_ack ||
                            p == fault_point::block_ack;
    // A negative file or block means no limit was set. The point any passes, since it includes
    // points where the limit has a meaning.
    if (r.file >= 0 && !any && !file_point)
        usage_fail("--fault %s: file= applies only at header, block, header_ack, block_ack (or any)", head.c_str());
    // Narrower than the test for file=: a header belongs to a file but to no block. With the point
    // header, file=2 passes here and block=2 is refused.
    if (r.block >= 0 && !any && p != fault_point::block && p != fault_point::block_ack)
        usage_fail("--fault %s: block= applies only at block, block_ack (or any)", head.c_str());
}

// Reads KIND[@POINT],NAME=VALUE,... into one rule. For example, nak@block,file=2,nth=3 gives kind
// nak, point block, file 1 and nth 3. The check for a fault that can never strike has to wait
// until all fields are read, because it looks at kind, point, file and block together.
fault_option parse_fault(const std::string &text) {
    std::vector<std::string> parts = split(text, ',');
    fault_option f;
    std::string head = parts.empty() ? "" : parts[0];
    size_t at = head.find('@');
    // Without an at sign, substr takes the whole head as the kind and the point becomes any. With
    // a sign but nothing after it, the point is an empty string and has to match a point name like
    // any other text.
    std::string kind = head.substr(0, at), point = at == std::string::npos ? "any" : head.substr(at + 1);
    // Some kinds have two spellings, such as silence and silent or drop and drop_line, which lead
    // to the same rule. The map is static, so it is built once, at the first fault parsed.
    static const std::map<std::string, fault_kind> kinds = {
        {"silence", fault_kind::silent}, {"silent", fault_kind::silent},   {"eot", fault_kind::eot},
        {"nak", fault_kind::nak},        {"corrupt", fault_kind::corrupt}, {"enq", fault_kind::enq},
        {"drop", fault_kind::drop_line}, {"drop_line", fault_kind::drop_line}, {"repeat", fault_kind::repeat},
        {"abort", fault_kind::abort_file}, {"abort_file", fault_kind::abort_file}};
    auto k = kinds.find(kind);
    if (k == kinds.end()) usage_fail("--fault: unknown kind '%s'", kind.c_str());
    f.rule.kind = k->second;
    bool found = false;
    for (int p = 0; p <= static_cast<int>(fault_point::repeat_answer); ++p)
        if (point == point_name(static_cast<fault_point>(p))) {
            f.rule.point = static_cast<fault_point>(p);
            found = true;
        }
    if (!found) usage_fail("--fault: unknown point '%s'", point.c_str());
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t eq = parts[i].find('=');
        if (eq == std::string::npos) usage_fail("--fault: '%s' is not NAME=VALUE", parts[i].c_str());
        std::string key = parts[i].substr(0, eq), value = parts[i].substr(eq + 1);
        std::string what = "--fault " + key;
        if (key == "nth") f.rule.nth = static_cast<int>(number(what, value, 1, 1000000));
        else if (key == "count") f.rule.count = static_cast<int>(number(what, value, 0, 1000000));
        else if (key == "exchange") f.rule.exchange = static_cast<int>(number(what, value, 0, 1000000));
        // file and block count from 1 on the command line, from 0 in the rule.
        else if (key == "file") f.rule.file = static_cast<int>(number(what, value, 1, 100000)) - 1;
        else if (key == "block") f.rule.block = static_cast<int>(number(what, value, 1, 1000000)) - 1;
        else if (key == "each") f.rule.each_exchange = number(what, value, 0, 1) != 0;
        else if (key == "station") {
            // Only the form of the id is checked here. Whether such a station exists is decided in
            // parse_station_options, since the station may be read after the fault.
            check_id(value, "--fault station");
            f.station = value;
        } else usage_fail("--fault: unknown field '%s'", key.c_str());
    }
    refuse_idle_fault(head, f.rule);
    return f;
}

// Declared ahead because of a cycle: the config entry of OPTIONS calls load_config, which looks
// names up in OPTIONS through find_option.
void load_config(station_options &o, const std::string &path, int depth);

// One option: its name, whether it takes a value, what it does.
struct option_entry {
    // Written without the leading dashes, as in a config file; parse_station_options adds them for
    // the command line.
    const char *name;
    // When true, the command line registers the option without a value and apply receives an empty
    // string.
    bool flag;
    // A plain function pointer, so the lambdas in the table cannot capture and must work through
    // o. The depth is the config nesting level of the caller, 0 for the command line.
    void (*apply)(station_options &o, const std::string &value, int depth);
};

// A new entry here is enough to make an option known to both the command line and the config
// files. The station and fault entries append, so repeating them adds more; entries that set a
// single field overwrite it, so the last one applied wins.
constexpr option_entry OPTIONS[] = {
    {"station", false, [](station_options &o, const std::string &v, int) { o.stations.push_back(parse_station(v)); }},
    {"fault", false, [](station_options &o, const std::string &v, int) { o.faults.push_back(parse_fault(v)); }},
    {"config", false, [](station_options &o, const std::string &v, int depth) { load_config(o, v, depth + 1); }},
    {"store", false, [](station_options &o, const std::string &v, int) { o.store_root = v; }},
    {"link", false, [](station_options &o, const std::string &v, int) { o.link = v; }},
    {"device", false, [](station_options &o, const std::string &v, int) { o.device = v; }},
    {"listen", false, [](station_options &o, const std::string &v, int) { o.listen = v; }},
    {"baud", false,
     [](station_options &o, const std::string &v, int) {
         o.baud = static_cast<int>(number("--baud", v, 1200, 19200));
         // The range check alone lets through values between the standard rates; 5000, for
         // example, reaches this test and is_baud_rate has to decide.
         if (!is_baud_rate(o.baud))
             usage_fail("--baud: '%s' is not 1200, 2400, 4800, 9600 or 19200", v.c_str());
     }},
    {"seed", false,
     [](station_options &o, const std::string &v, int) { o.seed = static_cast<uint64_t>(number("--seed", v, 0, INT64_MAX)); }},
    {"corrupt-rate", false, [](station_options &o, const std::string &v, int) { o.corrupt = rate("--corrupt-rate", v); }},
    {"drop-rate", false, [](station_options &o, const std::string &v, int) { o.drop = rate("--drop-rate", v); }},
    {"host-corrupt-rate", false,
     [](station_options &o, const std::string &v, int) { o.host_corrupt = rate("--host-corrupt-rate", v); }},
    {"host-drop-rate", false,
     [](station_options &o, const std::string &v, int) { o.host_drop = rate("--host-drop-rate", v); }},
    {"fault-rate", false, [](station_options &o, const std::string &v, int) { o.fault_rate = rate("--fault-rate", v); }},
    {"multibit-rate", false,
     [](station_options &o, const std::string &v, int) { o.damage.multibit_rate = rate("--multibit-rate", v); }},
    {"burst-rate", false, [](station_options &o, const std::string &v, int) { o.damage.burst_rate = rate("--burst-rate", v); }},
    {"burst-loss-rate", false,
     [](station_options &o, const std::string &v, int) { o.damage.burst_loss_rate = rate("--burst-loss-rate", v); }},
    {"host-multibit-rate", false,
     [](station_options &o, const std::string &v, int) { o.host_damage.multibit_rate = rate("--host-multibit-rate", v); }},
    {"host-burst-rate", false,
     [](station_options &o, const std::string &v, int) { o.host_damage.burst_rate = rate("--host-burst-rate", v); }},
    {"host-burst-loss-rate", false,
     [](station_options &o, const std::string &v, int) {
         o.host_damage.burst_loss_rate = rate("--host-burst-loss-rate", v);
     }},
    {"burst-max", false,
     [](station_options &o, const std::string &v, int) {
         // One option sets the limit for both damage and host_damage, unlike the rates, which have
         // a separate host option.
         o.damage.burst_max = o.host_damage.burst_max = static_cast<size_t>(number("--burst-max", v, 1, 4200));
     }},
    {"trace-file", false,
     [](station_options &o, const std::string &v, int) {
         // Naming a trace file turns tracing on, so --trace need not be given as well.
         o.trace = true;
         o.trace_file = v;
     }},
    {"summary", false, [](station_options &o, const std::string &v, int) { o.summary = v; }},
    {"timeout", false,
     [](station_options &o, const std::string &v, int) {
         char *end = nullptr;
         o.timeout_s = strtod(v.c_str(), &end);
         // Zero is refused, so a timeout_s of 0 can only be the default, meaning that no timeout
         // was given.
         if (v.empty() || *end || o.timeout_s <= 0) usage_fail("--timeout: '%s' is not a number of seconds", v.c_str());
     }},
    {"trace", true, [](station_options &o, const std::string &, int) { o.trace = true; }},
    {"quiet", true, [](station_options &o, const std::string &, int) { o.quiet = true; }},
    {"exit-after-disconnect", true, [](station_options &o, const std::string &, int) { o.exit_after_disconnect = true; }},
    {"once", true, [](station_options &o, const std::string &, int) { o.exit_after_disconnect = true; }},
    {"background", true, [](station_options &o, const std::string &, int) { o.background = true; }},
};

// Exact match, null when the name is unknown. Help and version are not in the table, so a config
// file cannot use them.
const option_entry *find_option(const std::string &name) {
    for (const option_entry &e : OPTIONS)
        if (name == e.name) return &e;
    return nullptr;
}

// Applies the lines in file order, directly to o, so settings made before a bad line remain in o
// when the error leaves this function. The path is opened as given: a relative name counts from
// the working directory, even when another config file names it.
void load_config(station_options &o, const std::string &path, int depth) {
    // A file named on the command line has depth 1, because its entry adds one to 0. Four levels
    // are therefore allowed and the fifth is refused, which also ends a file that includes itself.
    if (depth > 4) usage_fail("--config: nested too deep");
    std::ifstream in(path);
    if (!in) usage_fail("--config: cannot read '%s'", path.c_str());
    std::string line;
    while (std::getline(in, line)) {
        // The mark starts a comment anywhere in the line, so a value cannot contain it: "baud 4800
        // # slow" is read as "baud 4800 ", and the blank at the end is trimmed below.
        if (size_t h = line.find('#'); h != std::string::npos) line = line.substr(0, h);
        // The carriage return counts as blank, so files with CRLF line ends work and their empty
        // lines are skipped.
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        line = line.substr(b);
        line.erase(line.find_last_not_of(" \t\r") + 1);
        size_t sp = line.find_first_of(" \t");
        std::string name = line.substr(0, sp);
        // The name ends at the first blank and the rest is the value, inner blanks included:
        // "summary out dir/s.json" gives summary and "out dir/s.json". Trailing blanks are already
        // gone, so something must follow sp and the inner search cannot fail. A lone name gets an
        // empty value.
        std::string value = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", sp));
        const option_entry *e = find_option(name);
        if (!e) usage_fail("unknown option '--%s'", name.c_str());
        // The current depth is passed on unchanged; only the config entry raises it.
        e->apply(o, value, depth);
    }
}


}  // namespace

// Works in two stages: CLI11 splits the arguments and the callbacks fill o through the table, then
// the checks that need the complete set of stations and faults run.
station_options parse_station_options(int argc, char **argv) {
    station_options o;
    CLI::App app;
    // Removes CLI11's built-in help flag, which would end the parse with an exception of its own.
    // The flag added below only sets o.help and leaves the printing to the caller.
    app.set_help_flag();
    // Unknown arguments are collected instead of raising an error, so that the checks after the
    // parse can report them.
    app.allow_extras();
    app.add_flag("-h,--help", o.help);
    // Without the override ban CLI11 would accept a value on the flag, as in --version=false.
    app.add_flag("--version", o.version)->disable_flag_override();
    for (const option_entry &e : OPTIONS) {
        std::string name = std::string("--") + e.name;
        // The callbacks hold references to o and to the table entry; both outlive the parse, which
        // is when they run. A value option takes exactly one argument per use, and TakeAll with
        // each hands every repeated value to apply, which lets --station be given several times.
        if (e.flag)
            app.add_flag_callback(name, [&o, &e] { e.apply(o, "", 0); })->disable_flag_override();
        else
            app.add_option(name)
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                ->each([&o, &e](const std::string &v) { e.apply(o, v, 0); });
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        usage_from_parse_error(e);
    }
    refuse_unknown_options(app.remaining());
    // Unknown options are dealt with first, so what is left at this point is a stray word; only
    // the first one is named.
    if (!app.remaining().empty()) usage_fail("unexpected argument '%s'", app.remaining()[0].c_str());
    // Help and version requests need no station. Stations from config files count, since those
    // files were loaded during the parse.
    if (!o.help && !o.version && o.stations.empty()) usage_fail("no --station given");
    std::set<std::string> ids;
    // Insert reports false for an id already in the set, which catches duplicates across the
    // command line and the config files alike.
    for (const station_option &s : o.stations)
        if (!ids.insert(s.cfg.id).second) usage_fail("--station: '%s' given twice", s.cfg.id.c_str());
    // Runs after all ids are known, so a fault may be given before its station. An empty station
    // name means every station and has nothing to look up.
    for (const fault_option &f : o.faults)
        if (!f.station.empty() && !ids.count(f.station)) usage_fail("--fault: no station '%s'", f.station.c_str());
    return o;
}

}  // namespace tvk::tool
