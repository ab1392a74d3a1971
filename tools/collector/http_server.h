// The HTTP interface (cpp-httplib): the JSON API, the live event stream,
// the actions, /metrics, /healthz and the web page.
//
// Who may ask: on a loopback address anyone on this machine, unless a token
// is configured; elsewhere only with the token, which comes in the
// Authorization header ("Bearer TOKEN") and never in a URL. The page and
// /healthz load without it (the page asks for the token and sends it with
// every request). Requests that change something must come from the page's
// own origin (a browser sends Origin; another site's page cannot make one
// that passes) and, on loopback, name a loopback host (no DNS rebinding).
// No request path reaches the file system except a checked 8.3 name inside
// a configured station's outbox.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/collector/context.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace tvk::collector {

class line_worker;
class actions;
struct api;

class http_server {
public:
    http_server(context &ctx, std::vector<std::unique_ptr<line_worker>> &workers, collector::actions &acts);
    ~http_server();

    bool start(std::string &why);  // binds (false with the reason), then serves on its own thread
    void stop();
    int port() const { return port_; }

private:
    friend struct api;
    context &ctx_;
    std::vector<std::unique_ptr<line_worker>> &workers_;
    collector::actions &actions_;
    std::unique_ptr<api> api_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tvk::collector
