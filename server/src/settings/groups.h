// The small setting groups of the settings record, and the colour theme.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/declare.h"
#include "settings/agent_map.h"
#include "settings/log_level.h"
#include "types/agent_kind.h"

namespace morvellan_server::settings {

enum class Theme : std::uint8_t { Light, Dark, System };
MV_JSON_ENUM(Theme);

// All four switches must be present when the group is.
struct Integrations {
    bool github = false;
    bool terminal = false;
    bool figma = false;
    bool browser = false;
    bool operator==(const Integrations&) const = default;
};
MV_JSON_RECORD(Integrations);

struct TokenSettings {
    bool showUsage = true;
    std::uint64_t warnAbove = 150000;
    bool askBeforeResume = true;
    std::uint64_t claudeCompactWindow = 200000;
    // True in a new group; a stored group without it reads false and gets the one-time move of a
    // claude window of 0 to 200000 at its next load.
    bool compactWindowDefaulted = true;
    std::uint64_t apiCompactWindow = 128000;
    std::uint64_t codexCompactWindow = 0;
    std::uint64_t opencodeCompactWindow = 0;
    std::uint64_t antigravityCompactWindow = 0;
    AgentMap defaultModels;
    bool generateTitles = true;
    bool operator==(const TokenSettings&) const = default;
};
MV_JSON_RECORD(TokenSettings);

struct NotificationSettings {
    bool goalComplete = true;
    bool taskComplete = true;
    bool operator==(const NotificationSettings&) const = default;
};
MV_JSON_RECORD(NotificationSettings);

struct UpdateSettings {
    std::uint32_t checkEveryMinutes = 10;
    bool operator==(const UpdateSettings&) const = default;
};
MV_JSON_RECORD(UpdateSettings);

struct LoggingSettings {
    LogLevel app = LogLevel::Info;
    LogLevel window = LogLevel::Info;
    LogLevel agents = LogLevel::Info;
    LogLevel imports = LogLevel::Info;
    LogLevel threads = LogLevel::Debug;
    bool threadMenu = true;
    bool operator==(const LoggingSettings&) const = default;
};
MV_JSON_RECORD(LoggingSettings);

struct CheckSettings {
    bool afterEveryTask = false;
    // Project id to on or off, overriding afterEveryTask for that project.
    std::map<std::string, bool> projects;
    bool operator==(const CheckSettings&) const = default;
};
MV_JSON_RECORD(CheckSettings);

// The compaction window a chat of this kind takes when it has none of its own.
std::uint64_t compact_window(const TokenSettings& tokens, types::AgentKind kind);

// The load-time move: a group not yet marked gets a claude window of 0 raised to 200000, once.
void settle_compact_window(TokenSettings& tokens);

// Minutes between automatic update checks; the stored value is kept as given.
std::uint32_t update_interval_minutes(const UpdateSettings& updates);

// Whether the check command runs after a turn of a chat in this project (none: no project).
bool checks_after_turn(const CheckSettings& checks, const std::optional<std::string>& projectId);

}  // namespace morvellan_server::settings
