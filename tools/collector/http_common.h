// What the parts of the HTTP interface share: the routes' context and the
// shapes of their answers (JSON; errors as {"error": "..."}).
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tools/collector/actions.h"
#include "tools/collector/context.h"

namespace tvk::collector {

class line_worker;

struct api {
    context &ctx;
    std::vector<std::unique_ptr<line_worker>> &workers;
    collector::actions &actions;
    std::atomic<int> streams{0};  // event streams open now
    line_worker *worker(const std::string &line) const { return actions.worker(line); }
};

void reply_json(httplib::Response &res, int status, const json &body);
void reply_error(httplib::Response &res, int status, const std::string &message);
// A query parameter as a number in lo..hi; false (and a 400) when it is not one.
bool int_param(const httplib::Request &req, httplib::Response &res, const char *name, int64_t lo, int64_t hi,
               int64_t &out);
// A query parameter as a time (ISO 8601 or ms); false (and a 400) when it is not one.
bool time_param(const httplib::Request &req, httplib::Response &res, const char *name, int64_t &out);

// The routes of each part.
void add_read_routes(httplib::Server &s, api &a);    // GET /api/...
void add_action_routes(httplib::Server &s, api &a);  // POST, DELETE
void add_stream_route(httplib::Server &s, api &a);   // GET /api/events/stream
void add_metrics_routes(httplib::Server &s, api &a); // /metrics, /healthz
void add_page_routes(httplib::Server &s);            // the web page

json file_row_json(const file_row &f);
json send_row_json(const send_row &r);

}  // namespace tvk::collector
