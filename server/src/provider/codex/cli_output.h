// Reading what the Codex CLI prints about itself: its version line, its feature table and the JSON
// of its model list. Lines and entries that do not read are skipped one by one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "provider/cli_info/records.h"

namespace morvellan_server::provider::codex {

// The text up to its first "\n" (a "\r" before it dropped), trimmed.
std::string first_line(std::string_view text);

// One line of "features list": a name, stage words, and "true" or "false" last. None for blank
// lines, the header ("name" in any case), usage lines and anything else.
std::optional<cli_info::CodexFeature> feature_from_line(std::string_view line);

// Every feature line of the output, sorted by name (bytewise, stable).
std::vector<cli_info::CodexFeature> features_from_output(std::string_view output);

// The "effort" strings of "supported_reasoning_levels", in order.
std::vector<std::string> reasoning_efforts(const json::Value& entry);

// "name (description)" for each of "service_tiers" with a string "name" and a "description"
// (of any type; one that is not a string shows as empty).
std::vector<std::string> service_tier_labels(const json::Value& entry);

// One model of "debug models"; none without a string "slug".
std::optional<cli_info::CodexModel> model_from_json(const json::Value& entry);

// The models of the whole output, which must be one JSON document with a "models" array; else none.
std::vector<cli_info::CodexModel> parse_debug_models(std::string_view output);

}  // namespace morvellan_server::provider::codex
