#include "provider/mcp/clis/tool_cache.h"

#include <string_view>
#include <utility>

#include "folders.h"
#include "json/codec.h"
#include "system/fs/atomic_write.h"
#include "system/fs/read_file.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

constexpr std::string_view kFileName = "mcp-cli-tools.json";

struct CacheCell {
    std::mutex lock;
    std::optional<CliToolCache> cache;  // none until the first use loads the file
};

CacheCell& cell() {
    // Probe threads are detached and may store their outcome while static destruction runs.
    static CacheCell* const c = new CacheCell();
    return *c;
}

}  // namespace

std::optional<std::filesystem::path> tool_cache_path() {
    const std::filesystem::path& cache = folders().cache;
    // Without a cache folder the name alone would land in the working folder.
    if (cache.empty()) return std::nullopt;
    return cache / kFileName;
}

CliToolCache load_tool_cache() {
    CliToolCache out;
    const std::optional<std::filesystem::path> path = tool_cache_path();
    if (!path) return out;
    // A FIFO in its place would hold the cache lock, and every listing behind it, for good.
    const std::optional<std::string> text =
        system::fs::read_regular_file(*path, kToolCacheMaxBytes, system::fs::Links::Follow);
    if (!text) return out;
    Result<ToolCache> read = tool_cache_from_json(*text);
    if (!read) return out;
    for (auto& [key, tools] : *read) out.emplace(key, std::move(tools));
    return out;
}

std::string tool_cache_text(const CliToolCache& cache) {
    ToolCache tools;
    for (const auto& [key, entry] : cache) {
        if (const auto* listed = std::get_if<std::vector<ToolInfo>>(&entry)) tools.emplace(key, *listed);
    }
    return json::to_text(tools);
}

ToolCacheGuard lock_tool_cache() {
    CacheCell& c = cell();
    std::unique_lock lock(c.lock);
    if (!c.cache) c.cache = load_tool_cache();
    return {std::move(lock), *c.cache};
}

void save_tool_cache(const ToolCacheGuard& guard) {
    const std::optional<std::filesystem::path> path = tool_cache_path();
    if (!path) return;
    (void)system::fs::write_file_atomic(*path, tool_cache_text(guard.cache));
}

void forget_tool_cache() {
    CacheCell& c = cell();
    std::lock_guard lock(c.lock);
    c.cache.reset();
}

}  // namespace morvellan_server::provider::mcp::clis
