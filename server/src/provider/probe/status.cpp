#include "provider/probe/status.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "json/codec.h"
#include "provider/antigravity/antigravity.h"
#include "provider/api/config/models.h"
#include "provider/api/turn/turn.h"
#include "provider/claude/cli/catalog.h"
#include "provider/claude/cli/files.h"
#include "provider/claude/cli/info.h"
#include "provider/cli_info/antigravity.h"
#include "provider/codex/codex.h"
#include "provider/codex/home.h"
#include "provider/opencode/opencode.h"
#include "provider/probe/configured_paths.h"
#include "provider/probe/runner.h"
#include "provider/probe/version.h"
#include "utf8/space.h"

namespace morvellan_server::provider::probe {

namespace fs = std::filesystem;
using types::AgentKind;

AgentStatus detect_agent(AgentKind kind) {
    AgentStatus status{.kind = kind};
    if (kind == AgentKind::Api) {
        api::turn::probe(status);
        return status;
    }
    auto output = run_cli(kind, {"--version"});
    if (!output || !output->success) {
        if (auto configured = configured_path(kind)) {
            std::error_code ec;
            const fs::path path = fs::absolute(*configured, ec);
            const std::string shown = ec ? *configured : path.string();
            status.detail = fs::exists(path, ec) ? "Could not run " + shown : "No file at " + shown;
        }
        return status;
    }
    status.installed = true;
    status.version = parse_version(output->stdout_text);
    switch (kind) {
        case AgentKind::Claude: claude::cli::sign_in_status(status); break;
        case AgentKind::Codex: codex::login_status(status); break;
        case AgentKind::Antigravity: antigravity::sign_in_hint(status); break;
        case AgentKind::OpenCode: opencode::cli_detail(status); break;
        case AgentKind::Api: break;
    }
    return status;
}

std::vector<cli_info::ModelOption> with_default(const std::optional<std::string>& default_model,
                                                std::vector<cli_info::ModelOption> options) {
    cli_info::ModelOption entry{.label = "Default"};
    if (default_model && !utf8::trim_space(*default_model).empty()) {
        entry.defaultModel = default_model;
        for (const auto& option : options) {
            if (option.id == default_model) {
                entry.contextWindow = option.contextWindow;
                break;
            }
        }
    }
    std::vector<cli_info::ModelOption> list;
    list.reserve(options.size() + 1);
    list.push_back(std::move(entry));
    for (auto& option : options) list.push_back(std::move(option));
    return list;
}

std::vector<cli_info::ModelOption> models_for(AgentKind kind) {
    switch (kind) {
        case AgentKind::Claude:
            return with_default(claude::cli::configured_model(),
                                claude::cli::model_options(claude::cli::model_catalog()));
        case AgentKind::Codex:
            return with_default(codex::configured_model(), codex::input::visible_models(codex::debug_models()));
        case AgentKind::Antigravity: return with_default(std::nullopt, cli_info::antigravity_models());
        case AgentKind::OpenCode: return with_default(std::nullopt, opencode::list_models());
        case AgentKind::Api: return with_default(api::config::default_model(), api::config::api_models());
    }
    return with_default(std::nullopt, {});
}

std::string status_json(const AgentStatus& status) { return json::to_text(status); }

}  // namespace morvellan_server::provider::probe
