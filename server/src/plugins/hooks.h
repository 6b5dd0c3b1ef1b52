// A plugin's hooks object read into its hooks, and which agent kinds' chats run a hook of an event.
#pragma once

#include <vector>

#include "json/value_fwd.h"
#include "plugins/events/events.h"
#include "types/agent_hook.h"
#include "types/agent_kind.h"

namespace morvellan_server::plugins {

// The kinds whose chats run a hook of the event, in kind order: a trait of each kind.
std::vector<types::AgentKind> hook_runs_on(types::HookEvent event);

// One matcher group of an event's array: its usable entries as hooks, in array order. A matcher
// that is "*" or blank means none; the bounded-waits builtin without one gets its shell tools.
std::vector<events::PluginHook> hook_group_entries(const json::Value& group, types::HookEvent event);

// The hooks of every member whose key names an event (ASCII case ignored), in key order and then
// array order. Never fails: what cannot be used is skipped.
std::vector<events::PluginHook> hooks_from_json(const json::Value& hooks);

}  // namespace morvellan_server::plugins
