// What the window's asset scheme answers for one request: the checked file as a stream read from
// its descriptor, whole or the span a Range header asks for, never the file held in memory.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/asset_scope.h"

namespace morvellan::window {

struct StreamUnref {
    void operator()(GInputStream* stream) const { g_object_unref(stream); }
};

struct AssetResponse {
    int status = 404;  // 200 whole, 206 a span, 416 a span past the end, or open_asset's refusal
    std::string mime;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set for 200, 206 and 416 (empty): reads `length` bytes with pread, off the loop's thread
    // when read asynchronously.
    std::unique_ptr<GInputStream, StreamUnref> stream;
    std::int64_t length = 0;
};

// `range` is the request's Range header, empty when it has none.
AssetResponse asset_response(const shell::AssetScope& scope, std::string_view url, std::string_view range);

}  // namespace morvellan::window
