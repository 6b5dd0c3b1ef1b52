#include "provider/codex/info.h"

#include <string_view>

#include "provider/cli_info/captured.h"
#include "provider/codex/cli_output.h"
#include "provider/probe/locator.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::codex {
namespace {

constexpr std::string_view kNotInstalled = "The Codex CLI is not installed";

}  // namespace

Result<std::string> run_codex(const std::vector<std::string>& args) {
    auto path = probe::codex_path();
    if (!path) return fail(std::string(kNotInstalled));
    return cli_info::run_captured(*path, args);
}

std::string cli_version() {
    auto output = run_codex({"--version"});
    return output ? first_line(*output) : "unknown";
}

std::vector<cli_info::CodexFeature> feature_list() {
    auto output = run_codex({"features", "list"});
    return output ? features_from_output(*output) : std::vector<cli_info::CodexFeature>{};
}

Result<cli_info::CodexCliInfo> codex_info() {
    auto path = probe::codex_path();
    if (!path) return fail(std::string(kNotInstalled));
    cli_info::CodexCliInfo info;
    info.path = utf8::lossy(path->native());
    info.version = cli_version();
    info.features = feature_list();
    info.models = debug_models();
    return info;
}

std::vector<cli_info::CodexModel> debug_models() {
    auto output = run_codex({"debug", "models"});
    return output ? parse_debug_models(*output) : std::vector<cli_info::CodexModel>{};
}

Result<std::string> codex_command(cli_info::CliCommand command) {
    auto path = probe::codex_path();
    if (!path) return fail(std::string(kNotInstalled));
    return cli_info::run_cli_command(*path, command);
}

}  // namespace morvellan_server::provider::codex
