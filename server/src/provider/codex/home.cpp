#include "provider/codex/home.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <toml++/toml.h>

#include "provider/codex/bounded_toml.h"
#include "provider/probe/runner.h"
#include "provider/probe/text.h"
#include "system/fs/read_file.h"
#include "system/host/home.h"
#include "system/lines.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::codex {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "morvellan_server::provider::codex";

constexpr std::string_view kSignedOut = "Not signed in \u2014 run `codex login`";
constexpr std::string_view kApiKeyLine = "API key configured";

// The sign-in detail the line gives, or none.
std::optional<std::string> signed_in_detail(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = probe::trim_white(line);
    if (trimmed.find("Logged in") != std::string_view::npos) return std::string(trimmed);
    // With an API key the CLI prints "API key configured - sk-…***1234": the fragment stays out.
    if (line.starts_with(kApiKeyLine)) {
        return std::string(probe::trim_white(line.substr(0, std::min(line.find(" - "), line.size()))));
    }
    return std::nullopt;
}

std::optional<std::string> signed_in_detail_of(std::string_view text) {
    for (std::string_view line : system::Lines(text))
        if (auto detail = signed_in_detail(line)) return detail;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> codex_home() {
    const char* value = std::getenv("CODEX_HOME");
    if (value != nullptr && *value != '\0') {
        fs::path home(value);
        if (!home.is_absolute()) return std::nullopt;
        return home;
    }
    if (auto home = system::host::home_folder()) return *home / ".codex";
    return std::nullopt;
}

std::optional<std::string> configured_model() {
    auto home = codex_home();
    if (!home) return std::nullopt;
    // Follow a link, as the CLI does, but never wait on a FIFO or read a huge file.
    const fs::path file = *home / "config.toml";
    auto text = system::fs::read_regular_file(file, kConfigMaxBytes, system::fs::Links::Follow);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    std::optional<toml::table> document = parse_toml_or_warn(file, *text, kLogTarget);
    if (!document) return std::nullopt;
    const toml::node* candidate = nullptr;
    if (auto profile = (*document)["profile"].value<std::string>()) {
        candidate = (*document)["profiles"][*profile]["model"].node();
    }
    if (candidate == nullptr) candidate = (*document)["model"].node();
    if (candidate == nullptr) return std::nullopt;
    if (auto model = candidate->value<std::string>()) return model;
    return std::nullopt;
}

void login_status(probe::AgentStatus& status) {
    auto output = probe::run_cli(types::AgentKind::Codex, {"login", "status"});
    if (output && output->success) {
        auto detail = signed_in_detail_of(output->stdout_text);
        if (!detail) detail = signed_in_detail_of(output->stderr_text);
        if (detail) {
            status.signedIn = true;
            status.detail = std::move(*detail);
            return;
        }
    }
    status.signedIn = false;
    status.detail = std::string(kSignedOut);
}

}  // namespace morvellan_server::provider::codex
