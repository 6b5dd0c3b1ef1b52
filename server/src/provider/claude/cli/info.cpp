#include "provider/claude/cli/info.h"

#include "json/value.h"
#include "provider/claude/cli/catalog.h"
#include "provider/claude/cli/files.h"
#include "provider/cli_info/captured.h"
#include "provider/probe/locator.h"
#include "provider/probe/runner.h"
#include "provider/probe/text.h"
#include "system/host/environment.h"
#include "system/lines.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::claude::cli {
namespace {

constexpr std::string_view kNotInstalled = "Claude Code is not installed";

// The first line, a carriage return before its line feed dropped, trimmed.
std::string first_line(std::string_view text) {
    return std::string(probe::trim_white(system::first_line(text, system::CarriageReturn::Dropped)));
}

}  // namespace

void sign_in_status(probe::AgentStatus& status) {
    if (auto output = probe::run_cli(types::AgentKind::Claude, {"auth", "status"})) {
        auto answer = json::parse(probe::trim_white(output->stdout_text));
        if (answer && answer->is_object()) {
            auto logged_in = answer->find("loggedIn");
            if (logged_in != answer->end() && logged_in->is_boolean() && logged_in->get<bool>()) {
                auto method = answer->find("authMethod");
                const std::string how =
                    method != answer->end() && method->is_string() ? method->get<std::string>() : "claude.ai";
                status.signedIn = true;
                status.detail = "Signed in with " + how;
                return;
            }
        }
    }
    status.detail = "Not signed in \u2014 run `claude` to log in";
}

Result<cli_info::ClaudeCliInfo> claude_cli_info() {
    auto path = probe::claude_path();
    if (!path) return fail(std::string(kNotInstalled));
    cli_info::ClaudeCliInfo info;
    auto version = cli_info::run_captured(*path, {"--version"});
    info.version = version ? first_line(*version) : "unknown";
    info.path = utf8::lossy(path->native());
    info.features = read_features();
    info.models = model_catalog();
    return info;
}

Result<std::string> claude_command_output(cli_info::CliCommand command) {
    auto path = probe::claude_path();
    if (!path) return fail(std::string(kNotInstalled));
    return cli_info::run_cli_command(*path, command);
}

}  // namespace morvellan_server::provider::claude::cli
