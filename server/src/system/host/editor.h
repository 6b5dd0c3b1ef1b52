// Opening a file in the first code editor this machine can start, the file manager last.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace morvellan_server::system::host {

struct EditorCandidate {
    std::string_view program;
    // Where the editor installs itself off the PATH, relative to a programs folder.
    std::optional<std::string_view> install_location;
};

// In the order tried: idea, code, code-insiders, cursor, zed, then xdg-open for the file manager.
const std::vector<EditorCandidate>& editor_candidates();

// ~/.local (when HOME is set) and /usr.
std::vector<std::filesystem::path> default_programs_folders();

struct EditorSearch {
    std::function<std::optional<std::filesystem::path>(std::string_view)> find_program;
    std::vector<std::filesystem::path> programs_folders;
};

// Starts the first candidate that is found and starts, with the path (joined onto the base unless
// absolute) as its only argument and XDG_ACTIVATION_TOKEN set when a token is given; does not wait
// for it. Fails with "No editor found (tried ...)" naming every candidate.
Status open_in_editor(const std::filesystem::path& base, const std::filesystem::path& path,
                      const std::optional<std::string>& activation_token);
Status open_in_editor(const std::filesystem::path& base, const std::filesystem::path& path,
                      const std::optional<std::string>& activation_token, const EditorSearch& search);

}  // namespace morvellan_server::system::host
