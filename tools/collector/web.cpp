// The web page: the embedded files, with a content policy that lets the
// page load only its own script, style and data.
#include "tools/collector/http_common.h"
#include "tools/collector/web_assets.h"

namespace tvk::collector {

namespace {

constexpr const char *POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

}  // namespace

void add_page_routes(httplib::Server &s) {
    for (size_t i = 0; i < WEB_ASSET_COUNT; ++i) {
        const web_asset *a = &WEB_ASSETS[i];
        auto serve = [a](const httplib::Request &, httplib::Response &res) {
            res.set_header("Content-Security-Policy", POLICY);
            res.set_header("X-Frame-Options", "DENY");
            res.set_content(reinterpret_cast<const char *>(a->data), a->size, a->type);
        };
        s.Get(a->path, serve);
        if (std::string(a->path) == "/index.html") s.Get("/", serve);
    }
}

}  // namespace tvk::collector
