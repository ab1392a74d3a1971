// The web page's files, embedded at build time (cmake/embed_files.cmake
// writes web_assets.cpp from tools/collector/web/): nothing is fetched from
// anywhere else, nothing is built when the page is served.
#pragma once

#include <cstddef>

namespace tvk::collector {

struct web_asset {
    const char *path;  // "/app.js"
    const char *type;  // its Content-Type
    const unsigned char *data;
    size_t size;
};

extern const web_asset WEB_ASSETS[];
extern const size_t WEB_ASSET_COUNT;

}  // namespace tvk::collector
