#include "system/host/editor.h"

#include <sys/stat.h>

#include <cstdlib>

#include "system/host/command.h"
#include "system/host/path.h"
#include "system/process/process.h"

namespace morvellan_server::system::host {
namespace {

bool is_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<std::filesystem::path> locate(const EditorCandidate& candidate, const EditorSearch& search) {
    if (auto found = search.find_program(candidate.program)) return found;
    if (!candidate.install_location) return std::nullopt;
    for (const auto& folder : search.programs_folders) {
        std::filesystem::path installed = folder / *candidate.install_location;
        if (is_file(installed)) return installed;
    }
    return std::nullopt;
}

}  // namespace

const std::vector<EditorCandidate>& editor_candidates() {
    static const std::vector<EditorCandidate> candidates = {
        {"idea", "share/JetBrains/Toolbox/scripts/idea"},
        {"code", "share/code/bin/code"},
        {"code-insiders", "share/code-insiders/bin/code-insiders"},
        {"cursor", "share/cursor/bin/cursor"},
        {"zed", "zed.app/bin/zed"},
        {"xdg-open", std::nullopt},
    };
    return candidates;
}

std::vector<std::filesystem::path> default_programs_folders() {
    std::vector<std::filesystem::path> folders;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        folders.push_back(std::filesystem::path(home) / ".local");
    }
    folders.emplace_back("/usr");
    return folders;
}

Status open_in_editor(const std::filesystem::path& base, const std::filesystem::path& path,
                      const std::optional<std::string>& activation_token) {
    EditorSearch search;
    search.find_program = [](std::string_view name) { return find_on_path(name); };
    search.programs_folders = default_programs_folders();
    return open_in_editor(base, path, activation_token, search);
}

Status open_in_editor(const std::filesystem::path& base, const std::filesystem::path& path,
                      const std::optional<std::string>& activation_token, const EditorSearch& search) {
    const std::filesystem::path target = base / path;
    for (const EditorCandidate& candidate : editor_candidates()) {
        const auto program = locate(candidate, search);
        if (!program) continue;
        process::Command command = hidden_command_path(*program);
        if (activation_token) command.set_env("XDG_ACTIVATION_TOKEN", *activation_token);
        command.arg(target.string());
        command.stdin_stream = process::NullStream{};
        command.stdout_stream = process::NullStream{};
        command.stderr_stream = process::NullStream{};
        // Letting go of the child is enough: the process layer reaps it when it exits.
        if (process::spawn(command)) return {};
    }
    std::string tried;
    for (const EditorCandidate& candidate : editor_candidates()) {
        if (!tried.empty()) tried += ", ";
        tried += candidate.program;
    }
    return fail("No editor found (tried " + tried + ")");
}

}  // namespace morvellan_server::system::host
