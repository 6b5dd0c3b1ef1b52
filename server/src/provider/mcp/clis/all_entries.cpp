// Both CLIs' entries together, and the check of a path against the known configuration files.
#include <iterator>
#include <vector>

#include "provider/mcp/clis/entries.h"
#include "provider/mcp/config/files.h"

namespace morvellan_server::provider::mcp::clis {

std::vector<CliMcpEntry> all_cli_entries(const std::vector<types::Project>& projects) {
    auto out = claude_entries(claude_user_file(), projects);
    auto codex = codex_entries(codex_user_config(), projects);
    out.insert(out.end(), std::make_move_iterator(codex.begin()), std::make_move_iterator(codex.end()));
    return out;
}

bool is_mcp_config_path(const std::filesystem::path& path, const std::vector<types::Project>& projects) {
    if (path.empty()) return false;
    // path's == compares component by component.
    if (auto folder = config::mcp_dir(); folder && path.parent_path() == *folder && path.extension() == ".json") {
        return true;
    }
    if (const auto user = claude_user_file(); !user.empty() && path == user) return true;
    if (const auto user = codex_user_config(); !user.empty() && path == user) return true;
    for (const auto& entry : all_cli_entries(projects)) {
        if (entry.file == path) return true;
    }
    return false;
}

}  // namespace morvellan_server::provider::mcp::clis
