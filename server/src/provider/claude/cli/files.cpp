#include "provider/claude/cli/files.h"

#include <algorithm>
#include <cstdlib>

#include "json/value.h"
#include "provider/claude/cli/internal/json_files.h"
#include "provider/probe/text.h"
#include "system/host/environment.h"
#include "system/host/home.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::claude::cli {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> config_dir_variable() {
    const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
    if (dir == nullptr || *dir == '\0') return std::nullopt;
    return fs::path(dir);
}

}  // namespace

std::optional<fs::path> config_dir() {
    if (auto dir = config_dir_variable()) return dir;
    if (auto home = system::host::home_folder()) return *home / ".claude";
    return std::nullopt;
}

std::optional<fs::path> state_file() {
    if (auto dir = config_dir_variable()) return *dir / ".claude.json";
    if (auto home = system::host::home_folder()) return *home / ".claude.json";
    return std::nullopt;
}

std::optional<std::string> configured_model() {
    if (auto model = system::host::getenv_text("ANTHROPIC_MODEL"); model && !probe::trim_white(*model).empty()) {
        return model;
    }
    auto dir = config_dir();
    if (!dir) return std::nullopt;
    auto settings = internal::read_json_file(*dir / "settings.json");
    if (!settings) return std::nullopt;
    const json::Value* model = internal::member_at(*settings, {"model"});
    if (model == nullptr || !model->is_string()) return std::nullopt;
    return model->get<std::string>();
}

std::vector<cli_info::ClaudeFeature> read_features() {
    auto file = state_file();
    if (!file) return {};
    auto state = internal::read_json_file(*file);
    if (!state) return {};
    const json::Value* flags = internal::member_at(*state, {"cachedGrowthBookFeatures"});
    if (flags == nullptr || !flags->is_object()) return {};
    std::vector<cli_info::ClaudeFeature> features;
    for (auto it = flags->begin(); it != flags->end(); ++it) {
        cli_info::ClaudeFeature feature;
        feature.name = it.key();
        feature.value = value_summary(it.value());
        if (it.value().is_boolean()) feature.enabled = it.value().get<bool>();
        features.push_back(std::move(feature));
    }
    std::stable_sort(features.begin(), features.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return features;
}

std::string value_summary(const json::Value& value) {
    constexpr std::size_t kShort = 40;
    std::string text = json::write_text(value);
    if (text.size() <= kShort) return text;
    if (value.is_string()) return text.substr(0, utf8::char_offset(text, kShort)) + "\u2026";
    if (value.is_array()) return "[" + std::to_string(value.size()) + " items]";
    if (value.is_object()) return "{" + std::to_string(value.size()) + " keys}";
    return text;
}

}  // namespace morvellan_server::provider::claude::cli
