#include "provider/claude/cli/catalog.h"

#include <algorithm>
#include <tuple>

#include "json/value.h"
#include "provider/claude/cli/files.h"
#include "provider/claude/cli/internal/json_files.h"

namespace morvellan_server::provider::claude::cli {
namespace fs = std::filesystem;
using internal::member_at;

std::vector<cli_info::ClaudeModel> model_catalog() {
    auto dir = config_dir();
    if (!dir) return {};
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(*dir / "cache" / "model-catalog", ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

    std::optional<json::Value> chosen;
    std::tuple<bool, std::uint64_t> chosen_key{};
    for (const fs::path& file : files) {
        auto catalog = internal::read_json_file(file);
        if (!catalog) continue;
        const json::Value* surface = member_at(*catalog, {"catalog", "surface"});
        const json::Value* fetched = member_at(*catalog, {"fetchedAt"});
        const std::tuple key{surface != nullptr && surface->is_string() && surface->get<std::string>() == "cc",
                             fetched != nullptr ? internal::as_unsigned(*fetched).value_or(0) : 0};
        if (!chosen || key >= chosen_key) {
            chosen = std::move(catalog);
            chosen_key = key;
        }
    }
    if (!chosen) return {};
    const json::Value* entries = member_at(*chosen, {"catalog", "config", "models"});
    if (entries == nullptr || !entries->is_array()) return {};
    std::vector<cli_info::ClaudeModel> models;
    for (const json::Value& entry : *entries) {
        if (auto model = catalog_model(entry)) models.push_back(std::move(*model));
    }
    return models;
}

std::optional<cli_info::ClaudeModel> catalog_model(const json::Value& entry) {
    const json::Value* id = member_at(entry, {"id"});
    if (id == nullptr || !id->is_string()) return std::nullopt;
    cli_info::ClaudeModel model;
    model.id = id->get<std::string>();
    const json::Value* name = member_at(entry, {"name"});
    model.name = name != nullptr && name->is_string() ? name->get<std::string>() : model.id;
    if (const json::Value* tokens = member_at(entry, {"runtime", "max_input_tokens"})) {
        model.contextWindow = internal::as_unsigned(*tokens);
    }
    if (const json::Value* options = member_at(entry, {"thinking", "effort_options"}); options && options->is_array()) {
        for (const json::Value& option : *options) {
            const json::Value* effort = member_at(option, {"id"});
            if (effort != nullptr && effort->is_string()) model.efforts.push_back(effort->get<std::string>());
        }
    }
    const json::Value* fast = member_at(entry, {"fast_mode"});
    model.fastMode = fast != nullptr && !fast->is_null();
    const json::Value* section = member_at(entry, {"section"});
    model.legacy = section != nullptr && section->is_string() && section->get<std::string>() != "main";
    return model;
}

std::vector<cli_info::ModelOption> model_options(const std::vector<cli_info::ClaudeModel>& models) {
    std::vector<cli_info::ModelOption> options;
    options.reserve(models.size());
    for (const cli_info::ClaudeModel& model : models) {
        cli_info::ModelOption option;
        option.id = model.id;
        option.label = model.name;
        option.isLegacy = model.legacy;
        option.efforts = model.efforts;
        option.contextWindow = model.contextWindow;
        options.push_back(std::move(option));
    }
    return options;
}

}  // namespace morvellan_server::provider::claude::cli
