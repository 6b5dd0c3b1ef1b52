// The tools of the CLIs' MCP servers by server identity: kept for the process behind one lock,
// and across launches in "mcp-cli-tools.json" in the cache folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "provider/mcp/tool_info.h"

namespace morvellan_server::provider::mcp::clis {

// A probe of the identity has started and not finished.
struct ProbeRunning {
    bool operator==(const ProbeRunning&) const = default;
};
// What the probe's failure said.
struct ProbeFailed {
    std::string error;
    bool operator==(const ProbeFailed&) const = default;
};
using ToolCacheEntry = std::variant<ProbeRunning, std::vector<ToolInfo>, ProbeFailed>;
using CliToolCache = std::map<std::string, ToolCacheEntry>;

// The held tool cache lock and the cache it guards.
struct ToolCacheGuard {
    std::unique_lock<std::mutex> lock;
    CliToolCache& cache;
};
// Takes the lock; the first use in the process (or after forget_tool_cache) loads the file.
ToolCacheGuard lock_tool_cache();

// The file; none while the process has no cache folder.
std::optional<std::filesystem::path> tool_cache_path();

// The largest file load_tool_cache reads.
inline constexpr std::size_t kToolCacheMaxBytes = 64 * 1024 * 1024;

// The file's tools entries; empty when it is missing, is no regular file (a FIFO is never waited
// on), is larger than kToolCacheMaxBytes, or does not parse as a whole.
CliToolCache load_tool_cache();

// The compact object of the tools entries; running and failed entries are left out.
std::string tool_cache_text(const CliToolCache& cache);

// Writes tool_cache_text to the file, with the lock held so that writes never overlap. A failure
// is ignored.
void save_tool_cache(const ToolCacheGuard& guard);

// Drops the cache in memory, as a restart does: the next use loads the file again. For tests.
void forget_tool_cache();

}  // namespace morvellan_server::provider::mcp::clis
