// The local files the page may load through the asset scheme: the scope, extended one file at a
// time by allow_preview for the rest of the run, and what a load of an asset URL serves. Both
// shells serve through it: the window from its URI scheme, the headless shell for its asset line.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "result.h"
#include "system/process/fd.h"

namespace morvellan::shell {

// "morvellan-asset://localhost/<absolute path, percent-encoded, "/" kept>".
inline constexpr std::string_view kAssetScheme = "morvellan-asset";
inline constexpr std::string_view kAssetPrefix = "morvellan-asset://localhost/";

// The asset URL of an absolute path: every byte but letters, digits, "-._~" and "/" escaped.
std::string asset_url(std::string_view absolute_path);

class AssetScope {
public:
    // Adds the canonical path of an existing regular file (links followed); anything else is
    // "{path} is no longer there". Any thread.
    morvellan_server::Status allow(std::string_view path);
    bool allows(const std::string& canonical) const;

private:
    mutable std::mutex lock_;
    std::unordered_set<std::string> files_;
};

// A URL is opened only when its path's canonical path is in the scope and the file opened there is
// that regular file: a link retargeted since, or a name swapped for a link, a FIFO or a folder,
// opens nothing.
struct OpenedAsset {
    int status = 404;  // 200 opened; 400 not an asset URL; 403 outside the scope; 404 not there
    std::string mime;  // set when opened
    morvellan_server::system::process::Fd fd;
    std::uint64_t size = 0;  // the file's length at opening
};
OpenedAsset open_asset(const AssetScope& scope, std::string_view url);

// The bytes [first, first + length) of a file.
struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// What an HTTP Range header asks of a file of `size` bytes: 206 and one span; 200 and the whole
// file for no header, a form not understood or several spans (a server may ignore a range); 416
// when the span starts past the end.
struct RangeAnswer {
    int status = 200;
    ByteSpan span;
};
RangeAnswer answer_range(std::string_view header, std::uint64_t size);

// The most a served answer holds in memory: more is asked for by span.
inline constexpr std::uint64_t kServedLimit = 16 * 1024 * 1024;

struct ServedAsset {
    int status = 404;  // 200 whole, 206 a span, 413 over kServedLimit, 416 a span past the end, or open_asset's
    std::string mime;  // set when served
    std::string bytes;
    std::uint64_t size = 0;  // the file's length, once opened
    std::string error;       // why a 413 serves nothing
};

// The whole file, or with `span` the bytes from its first to its last offset (inclusive, as a Range
// header counts; the last cut to the file's end), read from what open_asset opened.
ServedAsset serve_asset(const AssetScope& scope, std::string_view url,
                        std::optional<std::pair<std::uint64_t, std::uint64_t>> span = std::nullopt);

}  // namespace morvellan::shell
