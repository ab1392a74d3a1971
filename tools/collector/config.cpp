/*
 * Reads the collector's TOML file into a config and refuses to hand one out while anything in it
 * is wrong. load_config parses the file, then passes one checker through read_http, read_mqtt and
 * a read_line per [[line]] table; each takes its keys, keeps the struct's default where a key is
 * absent, and adds what it finds wrong to the checker's list. Reading goes on after a problem, so
 * one start shows the whole list, and config_error is thrown at the end. The MQTT table has to be
 * read before the lines, because the checks on line names and station IDs depend on it. The
 * remaining functions serve the finished config: library settings, lookups, and the rules for IDs
 * and topics.
 */
#include "tools/collector/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <toml++/toml.h>

#include "tools/collector/secret_files.h"
#include "tools/common/baud.h"
#include "tools/common/usage.h"

namespace tvk::collector {

using tvk::tool::format;

namespace {

// The keys each table takes; anything else is a typo worth naming.
const std::set<std::string> TOP_KEYS = {"data",          "retention_days", "poll_interval", "send_attempts",
                                        "settle_time",   "http",           "mqtt",          "line"};
// A key that read_http looks up must also stand here, or unknown_keys refuses a file that uses it.
// The same goes for the other sets and their read functions.
const std::set<std::string> HTTP_KEYS = {"listen", "token_file", "upload_limit", "enabled"};
const std::set<std::string> MQTT_KEYS = {"broker",         "base_topic",   "client_id",      "username",
                                         "password_file",  "ca_file",      "cert_file",      "key_file",
                                         "keepalive",      "commands",     "content_limit",  "command_limit",
                                         "state_interval", "session_expiry", "enabled"};
const std::set<std::string> LINE_KEYS = {"name",          "device",        "baud",    "data_bits",
                                         "parity",        "stop_bits",     "poll_timeout", "reply_timeout",
                                         "retries",       "offline_after", "stations", "mqtt_commands"};
const std::set<std::string> STATION_KEYS = {"id", "label"};

constexpr size_t MAX_STATIONS_PER_LINE = 128;  // the library's station table

// Collects the problems of one file, each with its place.
class checker {
public:
    // The path starts each message, so it should be the one the user gave.
    explicit checker(std::string path) : path_(std::move(path)) {}

    // Builds "PATH:LINE: key: what", for instance "c.toml:12: mqtt.keepalive: must be a whole
    // number". With a null node, or one without a source position, the line number is left out, so
    // callers may pass the result of get() for a key that is absent. An empty key drops that part
    // too.
    void problem(const toml::node *at, const std::string &key, const std::string &what) {
        std::string where = path_;
        if (at && at->source().begin.line > 0) where += format(":%u", static_cast<unsigned>(at->source().begin.line));
        problems_.push_back(where + ": " + (key.empty() ? "" : key + ": ") + what);
    }
    void problem(const toml::node &at, const std::string &key, const std::string &what) { problem(&at, key, what); }

    // `prefix` only goes into the message: key "lable" under prefix "line[0].stations[1]." is
    // reported as "line[0].stations[1].lable", placed at the value's line. An unknown key does not
    // stop the reading of the others.
    void unknown_keys(const toml::table &t, const std::set<std::string> &known, const std::string &prefix) {
        for (auto &&[k, v] : t) {
            std::string key(k.str());
            if (!known.count(key))
                problem(v, prefix + key,
                        "unknown key (known here: " + tool::join(std::vector<std::string>(known.begin(), known.end()), ", ") +
                            ")");
        }
    }

    // An integer in lo..hi at t[key], else `fallback` (absent) or a problem.
    int integer(const toml::table &t, const char *key, const std::string &name, long long lo, long long hi,
                int fallback) {
        const toml::node *n = t.get(key);
        if (!n) return fallback;
        // value_exact takes no neighbouring type: 5.0, true or "5" are refused here, not
        // converted.
        auto v = n->value_exact<int64_t>();
        if (!v) {
            problem(n, name, "must be a whole number");
            return fallback;
        }
        if (*v < lo || *v > hi) {
            problem(n, name, format("%lld is out of range (%lld..%lld)", static_cast<long long>(*v), lo, hi));
            // The fallback only lets the reading go on to find further problems; the one just
            // noted makes load_config throw, so the value does not get into use.
            return fallback;
        }
        // The cast loses nothing as long as callers pass bounds that fit an int; the largest used
        // here is 3600000.
        return static_cast<int>(*v);
    }

    // Returns the string at t[key], or `fallback` when the key is absent or no string. With
    // `required`, absence is a problem placed at the table, as there is no node of its own to
    // point to.
    std::string text(const toml::table &t, const char *key, const std::string &name, const std::string &fallback,
                     bool required = false) {
        const toml::node *n = t.get(key);
        if (!n) {
            if (required) problem(&t, name, "is missing");
            return fallback;
        }
        auto v = n->value_exact<std::string>();
        if (!v) {
            problem(n, name, "must be a string");
            return fallback;
        }
        return *v;
    }

    // Empty means the file passed; load_config decides on this alone.
    const std::vector<std::string> &problems() const { return problems_; }

private:
    std::string path_;
    std::vector<std::string> problems_;
};

// The cast is needed because isalnum is undefined for negative values, which a plain char above
// 0x7F can have.
bool name_char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

std::string line_name_problem(const std::string &name) {
    if (name.empty() || name.size() > 32) return "must be 1 to 32 characters";
    for (char c : name)
        if (!name_char(c)) return "may hold only letters, digits, '_' and '-' (it names the line's inbox folder)";
    return {};
}

// "127.0.0.1:8480", "[::1]:8480", "localhost:8480", "0.0.0.0:8480".
bool parse_listen(const std::string &s, std::string &host, int &port) {
    // Both branches leave `colon` at the separator before the port. "[::1]:8480" has its bracket
    // at 4, so host is "::1" and colon 5; "localhost:8480" gives colon 9.
    size_t colon;
    if (!s.empty() && s[0] == '[') {
        size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
        host = s.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = s.rfind(':');
        // More than one colon without brackets is an IPv6 address whose port cannot be told apart,
        // so "::1:8480" is refused.
        if (colon == std::string::npos || s.find(':') != colon) return false;
        host = s.substr(0, colon);
    }
    std::string digits = s.substr(colon + 1);
    // At most five digits reach atoi, so the number fits an int before the range check; 99999 gets
    // that far and is refused there.
    if (host.empty() || digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    port = atoi(digits.c_str());
    return port >= 0 && port <= 65535;  // 0: any free port (printed at start)
}

bool is_loopback(const std::string &host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// "16M", "512K", "1G" or a plain number of bytes (0 only where `zero_ok`).
bool parse_size(const toml::node &n, int64_t &out, bool zero_ok = false) {
    // A bare TOML integer is a count of bytes; the suffixes need a quoted string, as 16M is not a
    // TOML number.
    if (auto v = n.value_exact<int64_t>()) {
        out = *v;
        return out > 0 || (zero_ok && out == 0);
    }
    auto s = n.value_exact<std::string>();
    if (!s || s->empty()) return false;
    std::string t = *s;
    int64_t unit = 1;
    char last = static_cast<char>(toupper(static_cast<unsigned char>(t.back())));
    // "64K" sets unit 1024 and leaves "64", giving 65536. The letter was raised to upper case
    // above, so "64k" reads the same.
    if (last == 'K' || last == 'M' || last == 'G') {
        unit = last == 'K' ? 1024 : last == 'M' ? 1024 * 1024 : 1024 * 1024 * 1024;
        t.pop_back();
    }
    if (t.empty() || t.size() > 12) return false;
    // Only digits may be left after the suffix, so "-1K", "1.5M" and "1 M" are refused before
    // stoll sees them.
    for (char c : t)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    out = std::stoll(t) * unit;
    return out > 0 || (zero_ok && out == 0);
}

// Returns the token, or an empty string with `problem` set. On success `problem` is left alone, so
// the caller must pass it in empty. The messages give the file and the length, not the token's
// text.
std::string read_token(const std::string &file, std::string &problem) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        problem = "cannot read " + file;
        return {};
    }
    // The whole file is read and only its end is trimmed, so the newline an editor or openssl adds
    // does not count: 48 hex digits and a newline give a token of 48 characters. A second line or
    // a leading space stays in and is refused below.
    std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
    if (token.size() < 16) {
        problem = file + " holds " + std::to_string(token.size()) +
                  " characters; a token must have at least 16 (for instance: openssl rand -hex 24)";
        return {};
    }
    for (unsigned char c : token)
        if (c <= 0x20 || c >= 0x7F) {
            problem = file + ": a token is one line of printable ASCII without spaces";
            return {};
        }
    return token;
}

// Without an [http] table the defaults stand, but the code below still runs, because a token may
// come from the systemd credential alone.
void read_http(checker &ck, const toml::table &root, http_entry &h) {
    const toml::node *node = root.get("http");
    const toml::table *t = node ? node->as_table() : nullptr;
    if (node && !t) {
        ck.problem(node, "http", "must be a table ([http])");
        return;
    }
    std::string token_file;
    if (t) {
        ck.unknown_keys(*t, HTTP_KEYS, "http.");
        // The fallback is itself a valid address, so a listen that is no string is reported once
        // and not a second time by parse_listen.
        std::string listen = ck.text(*t, "listen", "http.listen", "127.0.0.1:8480");
        if (!parse_listen(listen, h.host, h.port))
            ck.problem(t->get("listen"), "http.listen",
                       "'" + listen + "' is not HOST:PORT (for instance 127.0.0.1:8480 or [::1]:8480)");
        if (const toml::node *e = t->get("enabled")) {
            if (auto b = e->value_exact<bool>()) h.enabled = *b;
            else ck.problem(e, "http.enabled", "must be true or false");
        }
        token_file = ck.text(*t, "token_file", "http.token_file", "");
        // The limit includes 4G itself (1 << 32 bytes). Without the key the default from
        // http_entry stays.
        if (const toml::node *u = t->get("upload_limit"))
            if (!parse_size(*u, h.upload_limit) || h.upload_limit > (int64_t{1} << 32))
                ck.problem(u, "http.upload_limit", "must be a size up to 4G: a number of bytes or \"16M\", \"512K\"");
    }
    // Must follow parse_listen, which may have replaced the host; the token rule at the end relies
    // on it.
    h.loopback = is_loopback(h.host);
    // Under systemd the token may come as a credential (LoadCredential=http-token:...).
    if (token_file.empty())
        if (const char *creds = getenv("CREDENTIALS_DIRECTORY")) {
            // The credential is taken only if the file exists, so a unit that sets the directory
            // for other credentials raises no problem. A token_file named in the configuration
            // comes first and must be readable.
            std::string candidate = std::string(creds) + "/http-token";
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0) token_file = candidate;
        }
    if (!token_file.empty()) {
        std::string why;
        h.token = read_token(token_file, why);
        h.token_source = token_file;
        if (!why.empty()) ck.problem(t ? t->get("token_file") : nullptr, "http.token_file", why);
    }
    // token_file is tested as well as the token so that an unreadable file, already reported
    // above, does not bring this message too.
    if (h.enabled && !h.loopback && h.token.empty() && token_file.empty())
        ck.problem(t ? t->get("listen") : nullptr, "http.listen",
                   "'" + h.host +
                       "' is not a loopback address: set http.token_file to a file holding the access token (the "
                       "collector does not serve the network without one)");
}


// "none", "read-only", "all", or a list of the actions: ["send", "disconnect"].
void read_rights(checker &ck, const toml::node &n, const std::string &key, command_rights &r) {
    const char *what = "must be \"none\", \"read-only\", \"all\" or a list of the actions taken: [\"send\", \"disconnect\"]";
    // Starts from no rights at all, so nothing set in `r` earlier survives a new value.
    r = {};
    if (auto v = n.value_exact<std::string>()) {
        if (*v == "none") return;
        r.listen = true;
        if (*v == "read-only") return;
        if (*v == "all") {
            r.allowed = ALL_COMMANDS;
            return;
        }
        ck.problem(n, key, "'" + *v + "': " + what);
        return;
    }
    const toml::array *arr = n.as_array();
    if (!arr) {
        ck.problem(n, key, what);
        return;
    }
    // A list means the command topics are subscribed even when it is empty: [] leaves allowed at 0
    // and equals "read-only". ["send", "disconnect"] gives 1 | 2 = 3, which is ALL_COMMANDS.
    r.listen = true;
    for (const toml::node &e : *arr) {
        auto v = e.value_exact<std::string>();
        if (v && *v == "send") r.allowed |= COMMAND_SEND;
        else if (v && *v == "disconnect") r.allowed |= COMMAND_DISCONNECT;
        else ck.problem(e, key, std::string("the actions are \"send\" and \"disconnect\"; ") + what);
    }
}

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; HOST a name, an IPv4 address or [IPv6].
std::string parse_broker(const std::string &url, mqtt_entry &m) {
    // Returns an empty string when the URL is good, else what is wrong with it. The scheme is read
    // first because it sets both tls and the default port; a port in the URL then replaces that
    // default.
    const std::string help = "'" + url + "' is not mqtt://HOST:PORT or mqtts://HOST:PORT";
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        m.tls = false;
        m.port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        m.tls = true;
        m.port = 8883;
        rest = url.substr(8);
    } else {
        return help + " (the scheme is mqtt:// or mqtts://)";
    }
    if (rest.find('@') != std::string::npos)
        return "'" + url + "' holds a user: give it as username, and the password in password_file";
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#") != std::string::npos) return help + " (no path)";
    std::string host = rest, port;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return help;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return help;
            port = rest.substr(close + 2);
        } else {
            port = "-";
        }
    } else if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
        if (rest.find(':') != colon) return help + " (an IPv6 address goes in brackets: [::1])";
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        port = "-";
    }
    if (host.empty()) return help + " (no host)";
    for (unsigned char c : host)
        if (c <= 0x20 || c >= 0x7F) return help + " (the host holds a space or a control character)";
    if (port != "-") {
        // The length is checked before atoi, so the number fits an int; 0 is refused here, unlike
        // in parse_listen, because a client needs a real port to connect to.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return help + " (the port is 1..65535)";
        m.port = atoi(port.c_str());
        if (m.port < 1 || m.port > 65535) return help + " (the port is 1..65535)";
    }
    // Set only once everything has passed, so an empty host tells read_mqtt that the broker was
    // missing or wrong.
    m.host = host;
    return {};
}

void read_mqtt(checker &ck, const toml::table &root, mqtt_entry &m) {
    const toml::node *node = root.get("mqtt");
    // No [mqtt] table leaves enabled false, and the MQTT checks on lines and stations are skipped
    // as well.
    if (!node) return;
    const toml::table *t = node->as_table();
    if (!t) {
        ck.problem(node, "mqtt", "must be a table ([mqtt])");
        return;
    }
    ck.unknown_keys(*t, MQTT_KEYS, "mqtt.");
    // The table's presence switches MQTT on; enabled = false switches it off without removing the
    // table. The other keys are still checked then, but a broker is no longer required.
    m.enabled = true;
    if (const toml::node *e = t->get("enabled")) {
        if (auto b = e->value_exact<bool>()) m.enabled = *b;
        else ck.problem(e, "mqtt.enabled", "must be true or false");
    }
    m.broker = ck.text(*t, "broker", "mqtt.broker", "", m.enabled);
    if (!m.broker.empty())
        if (std::string why = parse_broker(m.broker, m); !why.empty()) ck.problem(t->get("broker"), "mqtt.broker", why);
    m.base_topic = ck.text(*t, "base_topic", "mqtt.base_topic", default_base_topic());
    // The default topic goes through the same check, so the problem is placed at the [mqtt] table
    // when there is no base_topic key to point to.
    if (std::string why = base_topic_problem(m.base_topic); !why.empty())
        ck.problem(t->get("base_topic") ? t->get("base_topic") : node, "mqtt.base_topic", why);
    // With base topic "tarvik/plant1" the client ID becomes "tarvik-plant1". Brokers drop an older
    // connection when a new one brings the same client ID, so collectors sharing a broker need
    // different ones.
    std::string fallback_id = m.base_topic;
    for (char &c : fallback_id)
        if (c == '/') c = '-';
    m.client_id = ck.text(*t, "client_id", "mqtt.client_id", fallback_id);
    if (m.client_id.empty() || m.client_id.size() > 128 ||
        std::any_of(m.client_id.begin(), m.client_id.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; }))
        ck.problem(t->get("client_id"), "mqtt.client_id", "must be 1 to 128 printable ASCII characters without spaces");
    m.username = ck.text(*t, "username", "mqtt.username", "");
    // MQTT sends a string with a two-byte length, hence 65535, and does not allow NUL in it.
    if (m.username.size() > 65535 || m.username.find('\0') != std::string::npos)
        ck.problem(t->get("username"), "mqtt.username", "must be up to 65535 bytes without NUL");
    // The password: from a file (or the systemd credential mqtt-password), never from here.
    std::string password_file = ck.text(*t, "password_file", "mqtt.password_file", "");
    // May be null when the password came from the credential; the problems below then point to the
    // [mqtt] table.
    const toml::node *password_at = t->get("password_file");
    if (password_file.empty())
        if (const char *creds = getenv("CREDENTIALS_DIRECTORY")) {
            std::string candidate = std::string(creds) + "/mqtt-password";
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0) password_file = candidate;
        }
    if (!password_file.empty()) {
        std::string why;
        m.password = read_secret_file(password_file, why);
        m.password_source = password_file;
        // At most one of these three is reported. The last one needs a known host: where
        // parse_broker failed, host is empty and tls may not be settled, so nothing is said about
        // the network.
        if (!why.empty()) ck.problem(password_at ? password_at : node, "mqtt.password_file", why);
        else if (m.username.empty())
            ck.problem(password_at ? password_at : node, "mqtt.password_file", "a password needs a username (mqtt.username)");
        else if (!m.tls && !m.host.empty() && !is_loopback(m.host))
            ck.problem(password_at ? password_at : node, "mqtt.password_file",
                       "the password would cross the network in the clear to " + m.host +
                           ": use mqtts:// (a password goes over plain mqtt:// only to a broker on this machine)");
    }
    m.ca_file = ck.text(*t, "ca_file", "mqtt.ca_file", "");
    m.cert_file = ck.text(*t, "cert_file", "mqtt.cert_file", "");
    m.key_file = ck.text(*t, "key_file", "mqtt.key_file", "");
    for (const char *key : {"ca_file", "cert_file", "key_file"}) {
        const toml::node *at = t->get(key);
        if (at && !m.tls && !m.broker.empty())
            ck.problem(at, std::string("mqtt.") + key, std::string("is for mqtts://; ") + m.broker + " is not encrypted");
    }
    if (m.tls) {
        if (!m.ca_file.empty())
            if (std::string why = ca_file_problem(m.ca_file); !why.empty()) ck.problem(t->get("ca_file"), "mqtt.ca_file", why);
        // True when exactly one of the two is given; the problem is placed at the one that is
        // there, as the other has no line in the file.
        if (m.cert_file.empty() != m.key_file.empty())
            ck.problem(t->get(m.cert_file.empty() ? "key_file" : "cert_file"), m.cert_file.empty() ? "mqtt.key_file" : "mqtt.cert_file",
                       "a client certificate needs both cert_file and key_file");
        if (!m.cert_file.empty())
            if (std::string why = cert_file_problem(m.cert_file); !why.empty())
                ck.problem(t->get("cert_file"), "mqtt.cert_file", why);
        if (!m.key_file.empty())
            if (std::string why = key_file_problem(m.key_file); !why.empty()) ck.problem(t->get("key_file"), "mqtt.key_file", why);
    }
    // The upper bound is what MQTT's two-byte keep-alive field can hold.
    m.keepalive = ck.integer(*t, "keepalive", "mqtt.keepalive", 5, 65535, m.keepalive);
    if (const toml::node *c = t->get("commands")) read_rights(ck, *c, "mqtt.commands", m.commands);
    // Zero is accepted here, meaning no content is sent, while command_limit below has to be above
    // zero.
    if (const toml::node *c = t->get("content_limit"))
        if (!parse_size(*c, m.content_limit, true) || m.content_limit > 16 * 1024 * 1024)
            ck.problem(c, "mqtt.content_limit", "must be a size up to 16M (0: never): a number of bytes or \"64K\"");
    if (const toml::node *c = t->get("command_limit"))
        if (!parse_size(*c, m.command_limit) || m.command_limit > 256 * 1024 * 1024)
            ck.problem(c, "mqtt.command_limit", "must be a size up to 256M: a number of bytes or \"1M\"");
    m.state_interval = ck.integer(*t, "state_interval", "mqtt.state_interval", 0, 86400, m.state_interval);
    // Read by hand because the range, MQTT's four-byte seconds, goes beyond the int that
    // checker::integer returns.
    if (const toml::node *c = t->get("session_expiry")) {
        auto v = c->value_exact<int64_t>();
        if (!v || *v < 0 || *v > 0xFFFFFFFFll)
            ck.problem(c, "mqtt.session_expiry", "must be a number of seconds, 0..4294967295");
        else m.session_expiry = *v;
    }
}

// Adds the stations that pass to line.stations; one that fails is reported and left out, and the
// rest are still read. Duplicates pass here: load_config looks for them, since it sees the other
// lines too.
void read_stations(checker &ck, const toml::table &lt, const std::string &prefix, line_entry &line) {
    const toml::node *node = lt.get("stations");
    if (!node) {
        ck.problem(&lt, prefix + "stations", "is missing (a list of station IDs)");
        return;
    }
    const toml::array *arr = node->as_array();
    if (!arr) {
        ck.problem(node, prefix + "stations", "must be a list, e.g. [\"ST0001\", {id = \"ST0002\", label = \"Pump\"}]");
        return;
    }
    for (size_t i = 0; i < arr->size(); ++i) {
        const toml::node &n = *arr->get(i);
        // Counts from 0, so the third station of the first line is "line[0].stations[2]".
        std::string key = format("%sstations[%zu]", prefix.c_str(), i);
        station_entry s;
        // A plain string is short for a table with only an id; the label then stays empty.
        if (auto id = n.value_exact<std::string>()) {
            s.id = *id;
        } else if (const toml::table *st = n.as_table()) {
            ck.unknown_keys(*st, STATION_KEYS, key + ".");
            s.id = ck.text(*st, "id", key + ".id", "", true);
            s.label = ck.text(*st, "label", key + ".label", "");
        } else {
            ck.problem(n, key, "must be a station ID or a table {id = \"...\", label = \"...\"}");
            continue;
        }
        if (std::string why = collector_station_id_problem(s.id); !why.empty()) {
            ck.problem(n, key, why);
            continue;
        }
        line.stations.push_back(s);
    }
    if (arr->empty()) ck.problem(node, prefix + "stations", "is empty; a line needs at least one station");
    if (line.stations.size() > MAX_STATIONS_PER_LINE)
        ck.problem(node, prefix + "stations",
                   format("%zu stations; a line takes at most %zu", line.stations.size(), MAX_STATIONS_PER_LINE));
}

// Fills one line from its table. What concerns several lines, such as equal names, devices or
// station IDs, is left to load_config.
void read_line(checker &ck, const toml::table &lt, size_t index, line_entry &line) {
    const std::string prefix = format("line[%zu].", index);
    ck.unknown_keys(lt, LINE_KEYS, prefix);
    line.name = ck.text(lt, "name", prefix + "name", "", true);
    if (!line.name.empty())
        if (std::string why = line_name_problem(line.name); !why.empty()) ck.problem(lt.get("name"), prefix + "name", why);
    line.device = ck.text(lt, "device", prefix + "device", "", true);
    // An absent device was already reported as missing by text(), so only one that is present is
    // checked for length.
    if (lt.get("device") && (line.device.empty() || line.device.size() >= 256))
        ck.problem(lt.get("device"), prefix + "device", "must be 1 to 255 characters");
    // integer() only bounds the number; is_baud_rate has the last word. 5000 passes the first and
    // fails the second.
    line.baud = ck.integer(lt, "baud", prefix + "baud", 1, 1000000, line.baud);
    if (!tool::is_baud_rate(line.baud)) {
        ck.problem(lt.get("baud"), prefix + "baud", format("%d is not a line speed (1200, 2400, 4800, 9600, 19200)", line.baud));
        line.baud = 9600;
    }
    line.data_bits = ck.integer(lt, "data_bits", prefix + "data_bits", 7, 8, line.data_bits);
    // Without the key parity stays at its default, 0. A value that is no string ends in the same
    // problem as an unknown word.
    if (const toml::node *p = lt.get("parity")) {
        auto v = p->value_exact<std::string>();
        if (v && *v == "none") line.parity = 0;
        else if (v && *v == "odd") line.parity = 1;
        else if (v && *v == "even") line.parity = 2;
        else ck.problem(p, prefix + "parity", "must be \"none\", \"odd\" or \"even\"");
    }
    line.stop_bits = ck.integer(lt, "stop_bits", prefix + "stop_bits", 1, 2, line.stop_bits);
    line.poll_timeout = ck.integer(lt, "poll_timeout", prefix + "poll_timeout", 30, 300, line.poll_timeout);
    line.reply_timeout = ck.integer(lt, "reply_timeout", prefix + "reply_timeout", 500, 10000, line.reply_timeout);
    line.retries = ck.integer(lt, "retries", prefix + "retries", 0, 99, line.retries);
    line.offline_after = ck.integer(lt, "offline_after", prefix + "offline_after", 1, 1000, line.offline_after);
    // The flag records that the key is there, whatever its value, and commands_of goes by it. A
    // line with "none" therefore takes no commands even if [mqtt] commands is "all".
    if (const toml::node *n = lt.get("mqtt_commands")) {
        line.has_mqtt_commands = true;
        read_rights(ck, *n, prefix + "mqtt_commands", line.mqtt_commands);
    }
    read_stations(ck, lt, prefix, line);
}

}  // namespace

// Turns the configured values into the form the library takes: baud as its index in BAUD_RATES,
// and data bits as 0 for 8 and 1 for 7. A speed not in the table would leave index 0, so this
// relies on load_config having refused such a line.
tvk_comprm line_entry::settings() const {
    tvk_comprm s{};
    for (int i = 0; i < 5; ++i)
        if (tool::BAUD_RATES[i] == baud) s.baud_index = i;
    s.data_bits_index = data_bits == 7 ? 1 : 0;
    s.parity = parity;
    s.stop_bits = stop_bits;
    s.poll_timeout = poll_timeout;
    s.reply_timeout = reply_timeout;
    s.retry_limit = retries;
    return s;
}

// The pointer leads into `lines`, so it holds only while this config lives and the vector is not
// changed. Names are matched exactly, with case; nullptr when none fits.
const line_entry *config::line(const std::string &name) const {
    for (const line_entry &l : lines)
        if (l.name == name) return &l;
    return nullptr;
}

// load_config lets an ID stand on one line only, so the first match is the only one. The pointer
// is bound to `lines` as in line().
const line_entry *config::line_of_station(const std::string &id) const {
    for (const line_entry &l : lines)
        for (const station_entry &s : l.stations)
            if (s.id == id) return &l;
    return nullptr;
}

std::string collector_station_id_problem(const std::string &id) {
    // Also makes sure that id[0] below exists.
    if (id.empty() || id.size() > 6) return "'" + id + "' is not a station ID (1 to 6 characters)";
    // Keeps "." and ".." from being used as folder names, which would lead to the outbox itself or
    // its parent.
    if (id[0] == '.') return "'" + id + "' starts with '.'; a station ID names its folders (outbox/" + id + "/)";
    for (unsigned char c : id)
        if (c <= 0x20 || c >= 0x7F || std::string("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string::npos)
            return "'" + id +
                   "': a station ID here is 1 to 6 printable ASCII characters without spaces and without / \\ : * ? \" "
                   "< > | (it names the station's folders)";
    return {};
}

// Gives the rights in the words read_rights takes. listen is tested first, because allowed is 0
// for both "none" and "read-only". A list of both actions comes out as "all".
std::string command_rights::words() const {
    if (!listen) return "none";
    if (allowed == 0) return "read-only";
    if (allowed == ALL_COMMANDS) return "all";
    std::string out;
    if (allowed & COMMAND_SEND) out = "send";
    if (allowed & COMMAND_DISCONNECT) out += out.empty() ? "disconnect" : ", disconnect";
    return out;
}

std::string base_topic_problem(const std::string &topic) {
    if (topic.empty() || topic.size() > 200) return "must be 1 to 200 bytes";
    if (topic.find_first_of("+#") != std::string::npos) return "'" + topic + "' holds + or #, which are wildcards";
    if (topic.find('\0') != std::string::npos) return "holds a NUL";
    if (topic[0] == '$') return "'" + topic + "' starts with $, which brokers keep for themselves";
    // "a//b", "/a" and "a/" each hold a level of no characters. The empty topic was refused above,
    // so front() and back() have something to read.
    if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string::npos)
        return "'" + topic + "' has an empty level (a / at its start or end, or //)";
    // Bytes from 0x80 up pass, so UTF-8 names are allowed; the unsigned type keeps them from
    // counting as below 0x20.
    for (unsigned char c : topic)
        if (c < 0x20 || c == 0x7F) return "'" + topic + "' holds a control character";
    return {};
}

std::string default_base_topic() {
    char host[256] = {0};
    // One byte less than the buffer is offered, so the last one stays 0 and the name is terminated
    // even if it was cut. A failed call or an empty name gives "collector", so the topic's second
    // level is not empty.
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) strcpy(host, "collector");
    std::string out = "tarvik/";
    // Whatever is not a letter, digit, '-', '_' or '.' becomes '_', so the host name cannot bring
    // in a '/', '+' or '#' and stays one level: "plant 1" gives "tarvik/plant_1".
    for (const char *p = host; *p; ++p)
        out += isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '_' || *p == '.' ? *p : '_';
    return out;
}

config load_config(const std::string &path) {
    config c;
    c.path = path;
    checker ck(path);
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        std::string where = path;
        if (e.source().begin.line > 0) where += format(":%u", static_cast<unsigned>(e.source().begin.line));
        // A syntax error ends the reading at once with this single problem, as there is no table
        // to check further.
        throw config_error{{where + ": " + std::string(e.description())}};
    }
    ck.unknown_keys(root, TOP_KEYS, "");
    // Here and below, the member's initial value in config is the fallback, so the defaults are
    // kept in one place, the struct.
    c.data = ck.text(root, "data", "data", c.data);
    if (c.data.empty()) ck.problem(root.get("data"), "data", "must name a folder");
    c.retention_days = ck.integer(root, "retention_days", "retention_days", 0, 100000, c.retention_days);
    c.poll_interval_ms = ck.integer(root, "poll_interval", "poll_interval", 0, 3600000, c.poll_interval_ms);
    c.send_attempts = ck.integer(root, "send_attempts", "send_attempts", 1, 100, c.send_attempts);
    c.settle_ms = ck.integer(root, "settle_time", "settle_time", 0, 600000, c.settle_ms);
    read_http(ck, root, c.http);
    // Has to come before the lines: their checks use mqtt.enabled and the base topic.
    read_mqtt(ck, root, c.mqtt);

    // A missing key and one of the wrong kind get different messages; [line] in single brackets is
    // a table, not an array, and falls under the second.
    const toml::node *lines = root.get("line");
    const toml::array *arr = lines ? lines->as_array() : nullptr;
    if (!lines) ck.problem(nullptr, "line", "no [[line]] table: the collector needs at least one line");
    else if (!arr || !arr->is_array_of_tables()) ck.problem(lines, "line", "must be tables: [[line]]");
    if (arr && arr->is_array_of_tables()) {
        std::set<std::string> names, devices;
        std::map<std::string, std::string> line_of;  // station ID -> its line
        for (size_t i = 0; i < arr->size(); ++i) {
            const toml::table &lt = *arr->get(i)->as_table();
            line_entry line;
            read_line(ck, lt, i, line);
            const std::string prefix = format("line[%zu].", i);
            // insert reports whether the value was new, so the problem falls on the later of two
            // equal lines. The name is also the inbox folder, which two lines must not share.
            if (!line.name.empty() && !names.insert(line.name).second)
                ck.problem(lt.get("name"), prefix + "name", "'" + line.name + "' names another line too");
            if (!line.device.empty() && !devices.insert(line.device).second)
                ck.problem(lt.get("device"), prefix + "device", "'" + line.device + "' is another line's device too");
            // The index tells apart two lines that wrongly have the same name. With "press" twice,
            // an ID on both is found under "press#0" from "press#1" and reported as on another
            // line, not as listed twice.
            const std::string here = line.name + "#" + std::to_string(i);
            for (const station_entry &s : line.stations) {
                // try_emplace leaves an existing entry alone, so `at` shows the line that had the
                // ID first; its name is recovered by cutting at the last '#'.
                auto [at, fresh] = line_of.try_emplace(s.id, here);
                if (fresh) continue;
                if (at->second == here)
                    ck.problem(lt.get("stations"), prefix + "stations", "'" + s.id + "' is listed twice");
                else
                    ck.problem(lt.get("stations"), prefix + "stations",
                               "'" + s.id + "' is on line '" + at->second.substr(0, at->second.rfind('#')) +
                                   "' too; an ID may be on one line only (its outbox/" + s.id + "/ folder is the station's)");
            }
            if (c.mqtt.enabled) {
                // Topics: <base>/<line>/... beside <base>/collector/...; a level holds no wildcard.
                if (line.name == "collector")
                    ck.problem(lt.get("name"), prefix + "name",
                               "'collector' is taken by the topic " + c.mqtt.base_topic + "/collector/state");
                // These two characters pass collector_station_id_problem, so such an ID is
                // accepted while MQTT is off and refused once it is on.
                for (const station_entry &s : line.stations)
                    if (s.id.find_first_of("+#") != std::string::npos)
                        ck.problem(lt.get("stations"), prefix + "stations",
                                   "'" + s.id + "' holds + or #, which an MQTT topic cannot carry");
            }
            // The line is kept even if it has problems; the check after the loop keeps such a
            // config from being returned. `line` must not be used after the move.
            c.lines.push_back(std::move(line));
        }
    }
    if (!ck.problems().empty()) throw config_error{ck.problems()};
    return c;
}

}  // namespace tvk::collector
