// The application's side of permission-hook requests: a call from a CLI's hook, decided by the
// rules or shown to the user while the hook waits, and the pending cards decided again when the
// rules change.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "orchestration/approvals/approvals.h"
#include "permissions/call.h"

namespace morvellan_server::orchestration::approvals::hooks {

inline constexpr std::string_view kRuleRefuses = "A Morvellan permission rule refuses this call. Do not try it again.";
inline constexpr std::string_view kUserDeclined = "The user declined this call. Do not try it again.";
inline constexpr std::string_view kNotRunning = "This turn is no longer running";
inline constexpr std::string_view kUnreadable = "Morvellan could not read this call to check it against its rules";

// {"deny": text}.
json::Value deny_reply(std::string_view text);

// The reply to one hook request's `hook` member: {"deny": null} lets the call run, a text refuses
// it. Blocks while a card waits, looking at the turn's flags and at `cancelled` (the hook's
// connection went away) once a second.
json::Value handle_hook_request(ApprovalServices& services, const json::Value& hook,
                                const std::function<bool()>& cancelled = {});

// True, and the covering call is used up, when the user allowed the same call through the hook in
// this chat's turn.
bool take_allowed_call(turn::runner::TurnRegistry& turns, std::string_view chat_id,
                       const permissions::PermissionCall& call, std::string_view root);

// One pending approval with a call, to decide again.
struct PendingCheck {
    std::string chat_id;
    std::string approval_id;
    permissions::PermissionCall call;
    std::string root;
};

// Every live pending approval that carries a call; the caller holds the map lock.
std::vector<PendingCheck> collect_pending(turn::runner::TurnRegistry& turns, const turn::runner::MapLock& map);

// After the settings were saved: each pending call the rules now decide is answered by rule.
void recheck_pending(ApprovalServices& services);

}  // namespace morvellan_server::orchestration::approvals::hooks
