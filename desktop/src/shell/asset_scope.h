// The local files the page may load through the asset scheme: the scope, extended one file at a
// time by allow_preview for the rest of the run, and what a load of an asset URL serves. Both
// shells serve through it: the window from its URI scheme, the headless shell for its asset line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "result.h"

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

struct ServedAsset {
    int status = 404;  // 200 served; 400 not an asset URL; 403 outside the scope; 404 not there
    std::string mime;  // set when served
    std::string bytes;
};

// A URL is served only when its path's canonical path is in the scope and the file opened there is
// that regular file: a link retargeted since, or a name swapped for a link, a FIFO or a folder,
// serves nothing.
ServedAsset serve_asset(const AssetScope& scope, std::string_view url);

}  // namespace morvellan::shell
