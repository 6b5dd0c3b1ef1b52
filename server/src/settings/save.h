// Saving a whole new settings record: the new log levels at once, then the store's save, and, when
// the permission summaries or the system prompts changed, every running agent retired so that the
// next turn of each chat starts a fresh process with the new configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/upward.h"
#include "persistence/store/store.h"
#include "result.h"
#include "settings/settings.h"

namespace morvellan_server::settings {

inline constexpr std::string_view kSaveLogTarget = "morvellan_server::settings";

// In this order, before anything else and whatever the save does: the agents, window and imports
// sinks, the chat log, then the application log with the process-wide maximum level.
void apply_log_levels(const LoggingSettings& levels);

// Applies the levels, reads the current record, saves `settings` in its place and, after a
// successful save, logs the changed keys, re-checks pending hook approvals and retires every
// running agent when the rules or the prompts differ. A failed save returns the store's error and
// does nothing more; the levels stay applied.
// Answers by rule go out through `events`, and answers to questions through `upward`.
Status save_settings(
    persistence::store::Store& store, orchestration::turn::runner::TurnRegistry& registry, Settings settings,
    events::EventSink events = [](events::AgentEventPayload) {},
    std::shared_ptr<orchestration::turn::Upward> upward = nullptr);

// The top-level keys of the JSON form whose values differ, in byte order of the keys. Values are
// equal only with the same kind: 1 and 1.0 differ.
std::vector<std::string> changed_keys(const Settings& before, const Settings& after);

// Whether any chat scope's summary (chats, then every project of either side) differs.
bool permission_rules_differ(const PermissionSettings& before, const PermissionSettings& after);

// Whether any agent kind's prompt text differs, white space included.
bool system_prompts_differ(const AgentMap& before, const AgentMap& after);

// Every chat with a live agent process: an idle one is ended now, a busy one when its turn ends.
void retire_running_agents(orchestration::turn::runner::TurnRegistry& registry);

}  // namespace morvellan_server::settings
