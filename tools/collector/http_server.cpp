/*
 * Puts one gate in front of the HTTP routes. start() installs the pre-routing check, the error and
 * exception handlers and then the routes, binds on the caller's thread and leaves listening to
 * thread_. A request that passes the gate reaches its route, which answers through reply_json() or
 * reply_error(). int_param() and time_param() have already written the 400 when they return false,
 * so a route just returns. The handlers hold a pointer to api_ and a reference into ctx_, so both
 * must outlive the running server, which stop() ends and destroys.
 */
#include "tools/collector/http_server.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "tools/collector/clock.h"
#include "tools/collector/http_common.h"
#include "tools/collector/line_worker.h"

namespace tvk::collector {

namespace {

constexpr int MAX_STREAMS = 8;  // event streams; each holds a server thread
// 8 + 8 = 16 threads: with the full number of streams open, eight are still free for other
// requests. The limit itself is enforced by the constant of the same name in http_stream.cpp, so
// change both together.
constexpr int SERVER_THREADS = MAX_STREAMS + 8;

bool starts_with(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

// The requests the page itself needs before it has a token.
bool open_path(const std::string &path) {
    return path == "/" || path == "/healthz" || path == "/index.html" || path == "/app.js" || path == "/style.css" ||
           path == "/favicon.svg";
}

// Strips the port before comparing: "localhost:8080" gives "localhost", and "[::1]:8080" gives
// "::1" because the brackets mark where the address ends. An empty header matches nothing and is
// refused.
bool loopback_host(const std::string &host_header) {
    std::string host = host_header;
    if (!host.empty() && host[0] == '[') host = host.substr(1, host.find(']') - 1);
    else if (size_t c = host.rfind(':'); c != std::string::npos) host = host.substr(0, c);
    return host == "localhost" || host == "::1" || starts_with(host, "127.");
}

bool same_token(const std::string &given, const std::string &token) {
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both.
    // Its running time does not depend on where the bytes differ, so the answer's delay does not
    // tell how much of a guess was right.
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace

void reply_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(tool::json_line(body) + "\n", "application/json");
}

void reply_error(httplib::Response &res, int status, const std::string &message) {
    reply_json(res, status, {{"error", message}});
}

bool int_param(const httplib::Request &req, httplib::Response &res, const char *name, int64_t lo, int64_t hi,
               int64_t &out) {
    // An absent parameter is a success that leaves `out` alone, so the caller puts its default
    // there before the call.
    if (!req.has_param(name)) return true;
    const std::string v = req.get_param_value(name);
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    long long n = v.empty() ? 0 : strtoll(v.c_str(), &end, 10);
    // The empty case must come first, since `end` is still null then. "12x" stops at the x and is
    // refused, as is a number outside lo..hi.
    if (v.empty() || *end != '\0' || errno || n < lo || n > hi) {
        reply_error(res, 400, std::string("'") + name + "' must be a whole number in " + std::to_string(lo) + ".." +
                                  std::to_string(hi));
        return false;
    }
    out = n;
    return true;
}

bool time_param(const httplib::Request &req, httplib::Response &res, const char *name, int64_t &out) {
    if (!req.has_param(name)) return true;
    if (parse_time(req.get_param_value(name), out)) return true;
    reply_error(res, 400, std::string("'") + name + "' must be a time: 2024-05-01T12:00:00Z or milliseconds since 1970");
    return false;
}

http_server::http_server(context &ctx, std::vector<std::unique_ptr<line_worker>> &workers, collector::actions &acts)
    : ctx_(ctx), workers_(workers), actions_(acts) {}

http_server::~http_server() { stop(); }



bool http_server::start(std::string &why) {
    const http_entry &h = ctx_.cfg.http;
    server_ = std::make_unique<httplib::Server>();
    httplib::Server &s = *server_;
    api_.reset(new api{ctx_, workers_, actions_});
    api *a = api_.get();
    s.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
    // An upload may be up to the limit, plus its multipart framing.
    s.set_payload_max_length(static_cast<size_t>(h.upload_limit) + 64 * 1024);
    s.set_read_timeout(30, 0);
    s.set_write_timeout(30, 0);
    s.set_keep_alive_max_count(100);

    // Runs before route lookup, and the order counts: the headers are set first so that refusals
    // carry them too, and the Host and Origin checks apply even when no token is configured.
    s.set_pre_routing_handler([a, &h](const httplib::Request &req, httplib::Response &res) {
        using R = httplib::Server::HandlerResponse;
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        // A token is never taken from a URL: it would land in logs and histories.
        if (req.has_param("token") || req.has_param("access_token")) {
            reply_error(res, 400, "the token goes in the Authorization header (Bearer TOKEN), never in the URL");
            return R::Handled;
        }
        if (h.loopback && !loopback_host(req.get_header_value("Host"))) {
            reply_error(res, 421, "this collector answers only to a loopback host name (127.0.0.1, localhost)");
            return R::Handled;
        }
        const bool changes = req.method != "GET" && req.method != "HEAD";
        if (changes && req.has_header("Origin")) {
            const std::string origin = req.get_header_value("Origin");
            const std::string host = req.get_header_value("Host");
            if (origin != "http://" + host && origin != "https://" + host) {
                reply_error(res, 403, "a request from another site's page (Origin " + origin + ") is refused");
                return R::Handled;
            }
        }
        if (!h.token.empty() && !open_path(req.path)) {
            const std::string auth = req.get_header_value("Authorization");
            if (!starts_with(auth, "Bearer ") || !same_token(auth.substr(7), h.token)) {
                res.set_header("WWW-Authenticate", "Bearer realm=\"tarvik-collector\"");
                reply_error(res, 401, auth.empty() ? "this collector needs its token: Authorization: Bearer TOKEN"
                                                   : "the token is not this collector's");
                return R::Handled;
            }
        }
        (void)a;
        return R::Unhandled;
    });
    s.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        // A body means that a handler has already explained the failure through reply_error();
        // replacing it would lose that message.
        if (!res.body.empty()) return;
        if (res.status == 404) reply_error(res, 404, "no such resource: " + req.path);
        else if (res.status == 413) reply_error(res, 413, "the request is larger than the upload limit");
        else if (res.status == 405) reply_error(res, 405, "method not allowed on " + req.path);
        else if (res.status == 400 && req.method == "POST" && req.path.size() > 7 &&
                 req.path.compare(req.path.size() - 7, 7, "/outbox") == 0)
            reply_error(res, 400, "the upload could not be read: send multipart/form-data with one or more parts "
                                  "named 'file'");
        else if (res.status == 400) reply_error(res, 400, "the request could not be read (malformed)");
        else if (res.status >= 400) reply_error(res, res.status, "request refused");
    });
    s.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what += std::string(": ") + e.what();
        } catch (...) {
        }
        reply_error(res, 500, what);
    });

    add_page_routes(s);
    add_read_routes(s, *a);
    add_action_routes(s, *a);
    add_stream_route(s, *a);
    add_metrics_routes(s, *a);

    // Port 0 lets the system choose, and port_ then holds the port it chose. Binding happens here,
    // before the thread starts, so that a failure can still be returned through `why`.
    if (h.port == 0) port_ = s.bind_to_any_port(h.host);
    else port_ = s.bind_to_port(h.host, h.port) ? h.port : -1;
    if (port_ <= 0) {
        why = "cannot listen on " + h.host + ":" + std::to_string(h.port) + ": " + strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
}

void http_server::stop() {
    if (!server_) return;
    // The bus is closed first so that open streams see closed() and finish, because listening ends
    // only when the pool's threads are done. server_ is destroyed after the join, since the thread
    // still uses it. A second call finds no server_ and returns.
    ctx_.bus.close_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace tvk::collector
