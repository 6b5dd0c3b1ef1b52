// The settings record: every user preference, read from the stored text or from the argument of a
// save, and written as the stored text, the answer to the interface and a JSON value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "json/value_fwd.h"
#include "result.h"
#include "settings/agent_map.h"
#include "settings/groups.h"
#include "settings/permissions.h"
#include "settings/terminal.h"
#include "types/agent_kind.h"
#include "types/chat_background.h"
#include "types/project.h"

namespace morvellan_server::settings {

// The initialisers are the defaults: Settings{} is the default record.
struct Settings {
    bool onboarded = false;
    Theme theme = Theme::Dark;
    std::vector<types::AgentKind> agents;
    // The single agent of older versions: read and kept, never written.
    std::optional<types::AgentKind> agent;
    AgentMap agentPaths;
    // A missing or empty prompt means none.
    AgentMap systemPrompts;
    Integrations integrations;
    // The store keeps these in their own table and replaces this list from it at every load.
    std::vector<types::Project> projects;
    std::optional<std::string> activeProjectId;
    TokenSettings tokens;
    std::optional<std::string> visionModel;
    // None or blank: the default folder.
    std::optional<std::string> skillsDir;
    std::vector<std::string> disabledSkills;
    NotificationSettings notifications;
    UpdateSettings updates;
    std::optional<std::string> logo;
    types::ChatBackground chatBackground;
    // A switch of older versions: read, acted on at load, never written.
    bool importLogDisabled = false;
    LoggingSettings logging;
    TerminalSettings terminal;
    PermissionSettings permissions;
    bool confirmAnswers = false;
    bool steerWhileWorking = false;
    std::optional<std::string> pluginsDir;
    std::vector<std::string> disabledPlugins;
    bool computerUse = false;
    CheckSettings checks;
    bool operator==(const Settings&) const = default;
};
MV_JSON_RECORD(Settings);

// Reading: the stored text (whole text, object or array form; errors carry line and column), and
// the parsed argument of a save (no positions). All or nothing.
Result<Settings> from_json(std::string_view text);
Result<Settings> from_content(const json::Value& value);

// The compact text of the 25 written members, as handed to the interface.
std::string write_json(const Settings& settings);
// The text of the settings row: the same with an empty project list, projects having a table.
std::string stored_json(const Settings& settings);
// The same members as a value, every object in name order and floats widened.
json::Value to_value(const Settings& settings);

// The project with this id; "unknown project {id}" when none has it.
Result<types::Project> find_project(const Settings& settings, std::string_view id);

// What loading a record does to it, in this order: the imports log of older versions turned off,
// the default rules seeded once, and the one-time compaction window move. The project list is the
// loader's to replace.
void apply_load_fixes(Settings& settings);

}  // namespace morvellan_server::settings
