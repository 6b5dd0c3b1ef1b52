#include "provider/codex/cli_output.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "json/value.h"
#include "provider/probe/text.h"
#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::codex {
namespace {

bool is_header_word(std::string_view word) {
    if (word.size() != 4) return false;
    return std::equal(word.begin(), word.end(), std::string_view("name").begin(),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

const json::Value* member(const json::Value& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json::Value& object, const char* name) {
    const json::Value* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::string first_line(std::string_view text) {
    return std::string(utf8::trim_space(system::first_line(text, system::CarriageReturn::Dropped)));
}

std::optional<cli_info::CodexFeature> feature_from_line(std::string_view line) {
    const auto words = utf8::split_at_space(line);
    if (words.size() < 2) return std::nullopt;
    const std::string_view name = words.front();
    if ((name.size() >= 5 && name.starts_with("Usage")) || is_header_word(name)) return std::nullopt;
    const std::string_view last = words.back();
    if (last != "true" && last != "false") return std::nullopt;
    cli_info::CodexFeature feature{.name = std::string(name), .stage = {}, .enabled = last == "true"};
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (!feature.stage.empty()) feature.stage += ' ';
        feature.stage += words[i];
    }
    return feature;
}

std::vector<cli_info::CodexFeature> features_from_output(std::string_view output) {
    std::vector<cli_info::CodexFeature> features;
    for (std::string_view line : system::Lines(output, system::CarriageReturn::Dropped))
        if (auto feature = feature_from_line(line)) features.push_back(std::move(*feature));
    std::stable_sort(features.begin(), features.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return features;
}

std::vector<std::string> reasoning_efforts(const json::Value& entry) {
    std::vector<std::string> efforts;
    const json::Value* levels = member(entry, "supported_reasoning_levels");
    if (levels == nullptr || !levels->is_array()) return efforts;
    for (const json::Value& level : *levels) {
        if (auto effort = string_member(level, "effort")) efforts.push_back(std::move(*effort));
    }
    return efforts;
}

std::vector<std::string> service_tier_labels(const json::Value& entry) {
    std::vector<std::string> labels;
    const json::Value* tiers = member(entry, "service_tiers");
    if (tiers == nullptr || !tiers->is_array()) return labels;
    for (const json::Value& tier : *tiers) {
        auto name = string_member(tier, "name");
        const json::Value* description = member(tier, "description");
        if (!name || description == nullptr) continue;
        labels.push_back(*name + " (" + (description->is_string() ? description->get<std::string>() : "") + ")");
    }
    return labels;
}

std::optional<cli_info::CodexModel> model_from_json(const json::Value& entry) {
    auto slug = string_member(entry, "slug");
    if (!slug) return std::nullopt;
    cli_info::CodexModel model;
    model.displayName = string_member(entry, "display_name").value_or(*slug);
    model.slug = std::move(*slug);
    model.efforts = reasoning_efforts(entry);
    model.speedTiers = service_tier_labels(entry);
    const json::Value* window = member(entry, "context_window");
    if (window != nullptr && window->is_number_unsigned()) model.contextWindow = window->get<std::uint64_t>();
    model.multiAgent = string_member(entry, "multi_agent_version");
    const json::Value* visibility = member(entry, "visibility");
    model.listed = !(visibility != nullptr && visibility->is_string() && visibility->get<std::string>() == "hide");
    return model;
}

std::vector<cli_info::CodexModel> parse_debug_models(std::string_view output) {
    std::vector<cli_info::CodexModel> models;
    auto document = json::parse(output);
    if (!document) return models;
    const json::Value* entries = member(*document, "models");
    if (entries == nullptr || !entries->is_array()) return models;
    for (const json::Value& entry : *entries) {
        if (auto model = model_from_json(entry)) models.push_back(std::move(*model));
    }
    return models;
}

}  // namespace morvellan_server::provider::codex
