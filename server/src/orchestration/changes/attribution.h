// Which changed files of the project a running turn wrote: the working-tree changes against the
// turn's baseline, the time windows of its tool calls and background tasks with the paths each may
// write, and the project watcher's batches of changed paths with the moments they were seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "types/tool_call.h"
#include "workspace/git.h"

namespace morvellan_server::orchestration::changes {

using workspace::git::GitFileChange;
using Instant = std::chrono::steady_clock::time_point;

// The paths a tool may write: exactly these (none for a read-only tool), or anywhere, with the
// tool's own text (a shell command, a background task's description) kept for the attribution.
struct ListedPaths {
    std::vector<std::string> paths;
    bool operator==(const ListedPaths&) const = default;
};
struct UnlistedPaths {
    std::string text;
    bool operator==(const UnlistedPaths&) const = default;
};
using ToolPaths = std::variant<ListedPaths, UnlistedPaths>;

// From the tool's name and summary: read-only tools list nothing, the file-editing tools list the
// summary's ", "-separated paths, every other tool may write anywhere.
ToolPaths tool_paths(const types::ToolCall& tool);

// The tracker's clocks: a monotonic one for the windows and the watcher's moments, and the wall
// clock in milliseconds since 1970, against which a tool's `startedAt` is read.
struct TrackerClocks {
    std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
    std::function<std::uint64_t()> wall_ms;
    static TrackerClocks standard();
};

// A path of a watcher batch and when it was seen.
struct BatchEntry {
    std::string path;
    Instant at;
};

// How surely a path is the turn's: 0 no window of a tool that may write it covers its moments,
// 1 such a window covers one but its tool does not name the path, 2 one that names it does.
struct ClaimRecord {
    std::string path;
    std::vector<Instant> instants;
    int level = 0;
};

// What a claim comes to for one turn: the turn's, undecided (kept pending), or not the turn's.
enum class Claim { Turn = 0, Pending = 1, NotTurn = 2 };

class ChangeTracker {
public:
    explicit ChangeTracker(std::vector<GitFileChange> baseline = {}, TrackerClocks clocks = TrackerClocks::standard());
    virtual ~ChangeTracker() = default;
    ChangeTracker(const ChangeTracker&) = default;
    ChangeTracker& operator=(const ChangeTracker&) = default;

    // Opens the window `key` (a tool call's id, or "background:" + a task's tool id) from
    // `started_at` (milliseconds since 1970; none: now). A second start of a key keeps the first.
    virtual void tool_started(std::string key, std::optional<std::uint64_t> started_at, ToolPaths paths);
    // Closes the window (it ends a second after now) and returns the pending paths that a window
    // now covers; none for a key with no window.
    virtual std::vector<std::string> tool_finished(std::string_view key);
    // The paths the turn changed against its baseline, in order, leaving out those pending or
    // excluded; the tracker starts again with `current` as its baseline.
    virtual std::vector<std::string> turn_changes(const std::vector<GitFileChange>& current);
    // Applies the decision on a record that `unattributed_paths` gave.
    void record_changes(const ClaimRecord& record, Claim decision);

    // The paths changed since the baseline: new or changed entries of `current` in its order, then
    // the baseline's entries that left it.
    std::vector<std::string> changed_since_baseline(const std::vector<GitFileChange>& current) const;
    // 0, 1 or 2 as ClaimRecord says, for the path at that moment.
    int level_at(std::string_view path, Instant at) const;
    bool is_pending(std::string_view path) const { return pending_.contains(std::string(path)); }
    bool is_excluded(std::string_view path) const { return excluded_.contains(std::string(path)); }

private:
    struct Window {
        Instant start;
        Instant end;
        ToolPaths paths;
    };
    struct Running {
        Instant start;
        ToolPaths paths;
    };
    struct Pending {
        std::vector<Instant> instants;
        // Set when moments were added that the finished windows were not yet checked against.
        bool unchecked = true;
    };
    // Whether the path at that moment has a candidate among the running tools and, when given,
    // one window; the other finished windows were checked when they closed.
    bool covered_by_new(std::string_view path, Instant at, const Window& closed) const;

    std::vector<GitFileChange> baseline_;
    std::unordered_map<std::string, std::size_t> baseline_at_;
    std::vector<Window> finished_;
    std::map<std::string, Running, std::less<>> running_;
    std::unordered_map<std::string, Pending> pending_;
    std::set<std::string, std::less<>> excluded_;
    TrackerClocks clocks_;
};

// The turn's records for a watcher batch: each path changed since the baseline that the reply has
// not listed and no other turn took, with the batch moments that concern it and its level.
std::vector<ClaimRecord> unattributed_paths(const ChangeTracker& tracker, const std::vector<GitFileChange>& current,
                                            const std::vector<BatchEntry>& batch,
                                            const std::vector<std::string>& reply_files);
// One decision per record, for each running turn of the project: a path that another turn names,
// or that several turns could have written without naming it, is no turn's.
std::vector<std::vector<Claim>> resolve_claims(const std::vector<std::vector<ClaimRecord>>& turns);

}  // namespace morvellan_server::orchestration::changes
