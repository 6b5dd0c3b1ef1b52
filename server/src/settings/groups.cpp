#include "settings/groups.h"

#include <algorithm>

#include "json/record.h"

namespace morvellan_server::settings {

MV_JSON_ENUM(Theme) {
    static const auto d = json::enumeration<Theme>({
        {"light", Theme::Light},
        {"dark", Theme::Dark},
        {"system", Theme::System},
    });
    return d;
}

MV_JSON_RECORD(Integrations) {
    static const auto d =
        json::record<Integrations>("Integrations", {
                                                       json::required<&Integrations::github>("github"),
                                                       json::required<&Integrations::terminal>("terminal"),
                                                       json::required<&Integrations::figma>("figma"),
                                                       json::required<&Integrations::browser>("browser"),
                                                   });
    return d;
}

MV_JSON_RECORD(TokenSettings) {
    static const auto d = json::record<TokenSettings>(
        "TokenSettings",
        {
            json::defaulted<&TokenSettings::showUsage>("showUsage"),
            json::defaulted<&TokenSettings::warnAbove>("warnAbove"),
            json::defaulted<&TokenSettings::askBeforeResume>("askBeforeResume"),
            json::defaulted<&TokenSettings::claudeCompactWindow>("claudeCompactWindow"),
            json::defaulted<&TokenSettings::compactWindowDefaulted>("compactWindowDefaulted").when_absent(false),
            json::defaulted<&TokenSettings::apiCompactWindow>("apiCompactWindow"),
            json::defaulted<&TokenSettings::codexCompactWindow>("codexCompactWindow"),
            json::defaulted<&TokenSettings::opencodeCompactWindow>("opencodeCompactWindow"),
            json::defaulted<&TokenSettings::antigravityCompactWindow>("antigravityCompactWindow"),
            json::defaulted<&TokenSettings::defaultModels>("defaultModels"),
            json::defaulted<&TokenSettings::generateTitles>("generateTitles"),
        });
    return d;
}

MV_JSON_RECORD(NotificationSettings) {
    static const auto d = json::record<NotificationSettings>(
        "NotificationSettings", {
                                    json::defaulted<&NotificationSettings::goalComplete>("goalComplete"),
                                    json::defaulted<&NotificationSettings::taskComplete>("taskComplete"),
                                });
    return d;
}

MV_JSON_RECORD(UpdateSettings) {
    static const auto d = json::record<UpdateSettings>(
        "UpdateSettings", {
                              json::defaulted<&UpdateSettings::checkEveryMinutes>("checkEveryMinutes"),
                          });
    return d;
}

MV_JSON_RECORD(LoggingSettings) {
    static const auto d = json::record<LoggingSettings>("LoggingSettings",
                                                        {
                                                            json::defaulted<&LoggingSettings::app>("app"),
                                                            json::defaulted<&LoggingSettings::window>("window"),
                                                            json::defaulted<&LoggingSettings::agents>("agents"),
                                                            json::defaulted<&LoggingSettings::imports>("imports"),
                                                            json::defaulted<&LoggingSettings::threads>("threads"),
                                                            json::defaulted<&LoggingSettings::threadMenu>("threadMenu"),
                                                        });
    return d;
}

MV_JSON_RECORD(CheckSettings) {
    static const auto d = json::record<CheckSettings>(
        "CheckSettings", {
                             json::defaulted<&CheckSettings::afterEveryTask>("afterEveryTask"),
                             json::defaulted<&CheckSettings::projects>("projects"),
                         });
    return d;
}

std::uint64_t compact_window(const TokenSettings& tokens, types::AgentKind kind) {
    switch (kind) {
        case types::AgentKind::Claude: return tokens.claudeCompactWindow;
        case types::AgentKind::Codex: return tokens.codexCompactWindow;
        case types::AgentKind::Antigravity: return tokens.antigravityCompactWindow;
        case types::AgentKind::OpenCode: return tokens.opencodeCompactWindow;
        case types::AgentKind::Api: return tokens.apiCompactWindow;
    }
    return 0;
}

void settle_compact_window(TokenSettings& tokens) {
    if (tokens.compactWindowDefaulted) return;
    tokens.compactWindowDefaulted = true;
    if (tokens.claudeCompactWindow == 0) tokens.claudeCompactWindow = 200000;
}

std::uint32_t update_interval_minutes(const UpdateSettings& updates) {
    return std::clamp<std::uint32_t>(updates.checkEveryMinutes, 10, 60);
}

bool checks_after_turn(const CheckSettings& checks, const std::optional<std::string>& projectId) {
    if (projectId) {
        const auto it = checks.projects.find(*projectId);
        if (it != checks.projects.end()) return it->second;
    }
    return checks.afterEveryTask;
}

}  // namespace morvellan_server::settings
