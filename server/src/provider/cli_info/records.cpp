#include "provider/cli_info/records.h"

#include "json/record.h"

namespace morvellan_server::provider::cli_info {

std::vector<std::string> command_args(CliCommand command) {
    switch (command) {
        case CliCommand::Doctor: return {"doctor"};
        case CliCommand::McpList: return {"mcp", "list"};
        case CliCommand::PluginList: return {"plugin", "list"};
    }
    return {"doctor"};
}

MV_JSON_RECORD(ClaudeFeature) {
    static const auto d =
        json::record<ClaudeFeature>("ClaudeFeature", {
                                                         json::required<&ClaudeFeature::name>("name"),
                                                         json::required<&ClaudeFeature::value>("value"),
                                                         json::optional<&ClaudeFeature::enabled>("enabled"),
                                                     });
    return d;
}

MV_JSON_RECORD(ClaudeModel) {
    static const auto d =
        json::record<ClaudeModel>("ClaudeModel", {
                                                     json::required<&ClaudeModel::id>("id"),
                                                     json::required<&ClaudeModel::name>("name"),
                                                     json::optional<&ClaudeModel::contextWindow>("contextWindow"),
                                                     json::required<&ClaudeModel::efforts>("efforts"),
                                                     json::required<&ClaudeModel::fastMode>("fastMode"),
                                                     json::required<&ClaudeModel::legacy>("legacy"),
                                                 });
    return d;
}

MV_JSON_RECORD(CodexFeature) {
    static const auto d =
        json::record<CodexFeature>("CodexFeature", {
                                                       json::required<&CodexFeature::name>("name"),
                                                       json::required<&CodexFeature::stage>("stage"),
                                                       json::required<&CodexFeature::enabled>("enabled"),
                                                   });
    return d;
}

MV_JSON_RECORD(CodexModel) {
    static const auto d =
        json::record<CodexModel>("CodexModel", {
                                                   json::required<&CodexModel::slug>("slug"),
                                                   json::required<&CodexModel::displayName>("displayName"),
                                                   json::optional<&CodexModel::contextWindow>("contextWindow"),
                                                   json::required<&CodexModel::efforts>("efforts"),
                                                   json::required<&CodexModel::speedTiers>("speedTiers"),
                                                   json::optional<&CodexModel::multiAgent>("multiAgent"),
                                                   json::required<&CodexModel::listed>("listed"),
                                               });
    return d;
}

MV_JSON_RECORD(ClaudeCliInfo) {
    static const auto d =
        json::record<ClaudeCliInfo>("CliInfo", {
                                                   json::required<&ClaudeCliInfo::path>("path"),
                                                   json::required<&ClaudeCliInfo::version>("version"),
                                                   json::required<&ClaudeCliInfo::features>("features"),
                                                   json::required<&ClaudeCliInfo::models>("models"),
                                               });
    return d;
}

MV_JSON_RECORD(CodexCliInfo) {
    static const auto d = json::record<CodexCliInfo>("CliInfo", {
                                                                    json::required<&CodexCliInfo::path>("path"),
                                                                    json::required<&CodexCliInfo::version>("version"),
                                                                    json::required<&CodexCliInfo::features>("features"),
                                                                    json::required<&CodexCliInfo::models>("models"),
                                                                });
    return d;
}

std::string serialize_claude_info(const ClaudeCliInfo& info) { return json::to_text(info); }

std::string serialize_codex_info(const CodexCliInfo& info) { return json::to_text(info); }

}  // namespace morvellan_server::provider::cli_info
