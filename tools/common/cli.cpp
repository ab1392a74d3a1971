/*
 * Rewords CLI11's errors and checks into the tools' own usage messages; parse errors and unknown
 * options leave as a thrown usage_error. The validators build on each other: number_in joins
 * decimal with a range check, and worded replaces whatever text they fail with.
 */
#include "tools/common/cli.h"

#include "tools/common/usage.h"

namespace tvk::tool {

void usage_from_parse_error(const CLI::ParseError &e) {
    std::string what = e.what();
    // This comes before the type test because CLI11 raises the flag error as an ArgumentMismatch
    // too.
    if (what.find("disallowed flag override") != std::string::npos) {  // "json was given a ..."
        std::string name = what.substr(0, what.find(' '));
        usage_fail("--%s takes no value", name.c_str());
    }
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {  // "--baud: 1 required TEXT missing"
        std::string name = what.substr(0, what.find(':'));
        usage_fail("%s needs a value", name.c_str());
    }
    usage_fail("%s", what.c_str());
}

void refuse_unknown_options(const std::vector<std::string> &extras) {
    // A lone "-" passes, and "--x=5" is named as --x.
    for (const std::string &x : extras)
        if (x.size() >= 2 && x[0] == '-') usage_fail("unknown option '%s'", x.substr(0, x.find('=')).c_str());
}

CLI::Validator worded(const CLI::Validator &check, const std::string &wording) {
    return CLI::Validator(
        [check, wording](std::string &value) {
            // Copied first because the check may rewrite value: a refused "010" is shown as 010,
            // not as 10.
            const std::string given = value;
            try {
                if (check(value).empty()) return std::string();
            } catch (const CLI::ValidationError &) {  // CLI11's checks throw for a value they cannot convert
            }
            return format(wording.c_str(), given.c_str());
        },
        check.get_description());
}

CLI::Validator decimal() {
    return CLI::Validator(
        [](std::string &value) {
            long long n = 0;
            if (!parse_number(value, n)) return std::string("not a decimal number");
            value = std::to_string(n);
            return std::string();
        },
        "DECIMAL");
}

CLI::Validator number_in(long long lo, long long hi) {
    // The doubled %% survives this first format as %s, which worded fills in later.
    return worded(decimal() & CLI::Range(lo, hi), format("'%%s' is not a number in %lld..%lld", lo, hi));
}

}  // namespace tvk::tool
