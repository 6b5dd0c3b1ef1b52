// The records of the CLI information screens and the model picker, and their JSON forms: every
// member always written, in declaration order, an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"
#include "types/model_option.h"

namespace morvellan_server::provider::cli_info {

// The fixed diagnostic commands a CLI is asked to run.
enum class CliCommand : std::uint8_t { Doctor, McpList, PluginList };

// "doctor"; "mcp", "list"; "plugin", "list".
std::vector<std::string> command_args(CliCommand command);

struct ClaudeFeature {
    std::string name;
    std::string value;  // a short summary of the flag's value
    std::optional<bool> enabled;
    bool operator==(const ClaudeFeature&) const = default;
};
MV_JSON_RECORD(ClaudeFeature);

struct ClaudeModel {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> contextWindow;
    std::vector<std::string> efforts;
    bool fastMode = false;
    bool legacy = false;
    bool operator==(const ClaudeModel&) const = default;
};
MV_JSON_RECORD(ClaudeModel);

struct CodexFeature {
    std::string name;
    std::string stage;
    bool enabled = false;
    bool operator==(const CodexFeature&) const = default;
};
MV_JSON_RECORD(CodexFeature);

struct CodexModel {
    std::string slug;
    std::string displayName;
    std::optional<std::uint64_t> contextWindow;
    std::vector<std::string> efforts;
    std::vector<std::string> speedTiers;  // "name (description)"
    std::optional<std::string> multiAgent;
    bool listed = true;
    bool operator==(const CodexModel&) const = default;
};
MV_JSON_RECORD(CodexModel);

// One installed CLI: its path, the first line of its version output, its flags and models.
template <class Feature, class Model>
struct CliInfo {
    std::string path;
    std::string version;
    std::vector<Feature> features;
    std::vector<Model> models;
    bool operator==(const CliInfo&) const = default;
};
using ClaudeCliInfo = CliInfo<ClaudeFeature, ClaudeModel>;
using CodexCliInfo = CliInfo<CodexFeature, CodexModel>;
MV_JSON_RECORD(ClaudeCliInfo);
MV_JSON_RECORD(CodexCliInfo);

std::string serialize_claude_info(const ClaudeCliInfo& info);
std::string serialize_codex_info(const CodexCliInfo& info);

// One entry of a model list; kept with the types, since the agents read it too.
using types::ModelOption;

}  // namespace morvellan_server::provider::cli_info
