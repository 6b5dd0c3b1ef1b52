#include "agents/agent_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "skills/skill.h"
#include "system/fs/read_file.h"
#include "system/fs/real_path.h"
#include "utf8/utf8.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFence = "---";
constexpr std::string_view kEnding = ".md";

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Cuts the text down to what follows the front matter: what follows the line that closes it, or
// the whole text when there is none or it never closes.
void keep_instructions(std::string& text) {
    if (!text.starts_with(kFence)) return;
    const std::size_t close = text.find("\n---", kFence.size());
    if (close == std::string::npos) return;
    const std::size_t line_end = text.find('\n', close + 4);
    text.erase(0, line_end == std::string::npos ? text.size() : line_end + 1);
}

// Where the open file really is: what the kernel names its descriptor by.
std::optional<std::string> real_path_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buffer{};
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

bool inside(int fd, const Confinement& confinement) {
    const auto real = real_path_of(fd);
    return real && system::fs::path_inside(*real, *confinement.real_folder);
}

std::optional<std::string> utf8_only(std::optional<std::string> text) {
    if (text && !utf8::is_valid(*text)) return std::nullopt;
    return text;
}

// The text of a file already open.
std::optional<std::string> text_of(const std::optional<system::fs::RegularFile>& file) {
    if (!file) return std::nullopt;
    return utf8_only(system::fs::read_open_file(*file, kAgentFileMaxBytes));
}

// The agent's name for a file name "<name>.md" whose name keeps the rule.
std::optional<std::string> agent_name_of(std::string_view file_name) {
    if (file_name.size() <= kEnding.size() || !file_name.ends_with(kEnding)) return std::nullopt;
    std::string_view name = file_name.substr(0, file_name.size() - kEnding.size());
    // The rule admits ASCII alone, so a name that is not UTF-8 fails it too.
    if (!check_agent_name(name)) return std::nullopt;
    return std::string(name);
}

CustomAgent agent_of(std::string name, std::string text, std::string_view path) {
    CustomAgent agent;
    agent.title = skills::front_matter_value(text, "name");
    if (agent.title == name) agent.title.reset();
    agent.description = skills::front_matter_value(text, "description");
    agent.model = skills::front_matter_value(text, "model");
    agent.primary = skills::front_matter_value(text, "mode") == "primary";
    keep_instructions(text);
    agent.instructions = std::move(text);
    agent.name = std::move(name);
    agent.path = utf8::lossy(path);
    return agent;
}

// The text of an entry of an open folder. A confined folder's plain entries are opened without
// following a link, so they lie in the folder itself, which is checked once; a link (or an entry
// of unknown type) is followed and the file it ends at checked.
std::optional<std::string> entry_text(int folder_fd, const dirent& entry, const Confinement& confinement,
                                      bool folder_inside) {
    using system::fs::Links;
    if (!confinement.real_folder)
        return utf8_only(system::fs::read_regular_file_at(folder_fd, entry.d_name, kAgentFileMaxBytes, Links::Follow));
    if (folder_inside && entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN)
        return utf8_only(system::fs::read_regular_file_at(folder_fd, entry.d_name, kAgentFileMaxBytes, Links::Refuse));
    auto file = system::fs::open_regular_file_at(folder_fd, entry.d_name, Links::Follow);
    if (file && !inside(file->descriptor(), confinement)) return std::nullopt;
    return text_of(file);
}

}  // namespace

void sort_agents_by_name(std::vector<CustomAgent>& agents) {
    std::stable_sort(agents.begin(), agents.end(),
                     [](const CustomAgent& a, const CustomAgent& b) { return a.name < b.name; });
}

bool check_agent_name(std::string_view name) {
    if (name.empty() || !ascii_letter(name.front())) return false;
    if (name.back() == '-' || name.back() == '_') return false;
    if (name.find("--") != std::string_view::npos) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_'; });
}

std::optional<CustomAgent> parse_agent_file(const fs::directory_entry& entry, const Confinement& confinement) {
    auto name = agent_name_of(entry.path().filename().native());
    if (!name) return std::nullopt;
    auto file = system::fs::open_regular_file(entry.path(), system::fs::Links::Follow);
    // Checked on the open file, so a link swapped after a check cannot lead elsewhere.
    if (file && confinement.real_folder && !inside(file->descriptor(), confinement)) return std::nullopt;
    auto text = text_of(file);
    if (!text) return std::nullopt;
    return agent_of(std::move(*name), std::move(*text), entry.path().native());
}

std::vector<CustomAgent> read_agents_dir(const fs::path& folder, const Confinement& confinement) {
    std::vector<CustomAgent> agents;
    const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return agents;
    const bool folder_inside = !confinement.real_folder || inside(folder_fd, confinement);
    DIR* dir = ::fdopendir(folder_fd);
    if (dir == nullptr) {
        ::close(folder_fd);
        return agents;
    }
    std::string path = folder.native();
    if (!path.ends_with('/')) path.push_back('/');
    const std::size_t folder_length = path.size();
    while (const dirent* entry = ::readdir(dir)) {
        auto name = agent_name_of(entry->d_name);
        if (!name) continue;
        auto text = entry_text(folder_fd, *entry, confinement, folder_inside);
        if (!text) continue;
        path.resize(folder_length);
        path += entry->d_name;
        agents.push_back(agent_of(std::move(*name), std::move(*text), path));
    }
    ::closedir(dir);
    sort_agents_by_name(agents);
    return agents;
}

std::vector<CustomAgent> read_project_agents(const fs::path& project_folder) {
    const fs::path folder = project_folder / ".morvellan" / "agents";
    const auto real_project = system::fs::existing_real_path(project_folder.string());
    if (!real_project) return {};
    return read_agents_dir(folder, Confinement{.real_folder = *real_project});
}

}  // namespace morvellan_server::agents
