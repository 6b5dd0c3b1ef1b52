// Codex's hooks: configuration overrides on the app-server command line, with the trust record
// Codex itself reports for them. Without that record Codex gets no hooks at all.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/agent_hook.h"

namespace morvellan_server::provider::hooks {

// One hook as Codex lists it in its "hooks/list" answer.
struct HookStateEntry {
    std::string key;
    std::string currentHash;
    bool operator==(const HookStateEntry&) const = default;
};

// The "hooks.state=" text Codex accepted, per list of override texts; filled for the life of the
// process. The lock is held only to look up and to store, never across a check.
class HookStateCache {
public:
    std::optional<std::string> find(const std::vector<std::string>& overrides) const;
    // Empty states are not stored; a later store for the same list replaces the earlier one.
    void store(const std::vector<std::string>& overrides, std::string state);

private:
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::string> states_;
};
extern HookStateCache HOOK_STATE_CACHE;

inline constexpr std::chrono::milliseconds kTrustCheckWait{30'000};

// The hook override texts ("hooks.<Event>=[...]") of a Codex launch: the permission hook while the
// relay runs, then the plugin hooks, grouped by event in the order events first appear.
std::vector<std::string> codex_hook_overrides(const std::vector<types::AgentHook>& hooks);

// Starts `codex app-server` with the overrides, asks it for "hooks/list" in the project folder and
// keeps the hooks of source "sessionFlags"; none when Codex is missing, fails to start, does not
// answer within the wait, or answers without a result.data list.
std::optional<std::vector<HookStateEntry>> trust_check(const std::vector<std::string>& overrides,
                                                       const std::string& project_root,
                                                       std::chrono::milliseconds wait = kTrustCheckWait);

// "hooks.state={<key>={trusted_hash=<hash>},...}" in the order given.
std::string state_text(const std::vector<HookStateEntry>& entries);

// "-c", override, ..., "-c", state for the app-server launch; empty when there is nothing to hand
// over or Codex did not list the hooks (both logged as warnings).
std::vector<std::string> codex_hook_args(const std::vector<types::AgentHook>& hooks, const std::string& project_root,
                                         std::chrono::milliseconds wait = kTrustCheckWait);

}  // namespace morvellan_server::provider::hooks
