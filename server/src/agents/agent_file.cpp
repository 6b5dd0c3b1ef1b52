#include "agents/agent_file.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>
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

// The text after the front matter: after the line that closes it, or the whole text when there is
// none or it never closes.
std::string instructions_of(std::string_view text) {
    if (!text.starts_with(kFence)) return std::string(text);
    const std::size_t close = text.find("\n---", kFence.size());
    if (close == std::string_view::npos) return std::string(text);
    const std::size_t line_end = text.find('\n', close + 4);
    if (line_end == std::string_view::npos) return {};
    return std::string(text.substr(line_end + 1));
}

// Where the open file really is: what the kernel names its descriptor by.
std::optional<std::string> real_path_of(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buffer{};
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(got));
}

std::optional<std::string> read_agent_text(const fs::path& path, const Confinement& confinement) {
    auto file = system::fs::open_regular_file(path, system::fs::Links::Follow);
    if (!file) return std::nullopt;
    // Checked on the open file, so a link swapped after the check cannot lead elsewhere.
    if (confinement.real_folder) {
        const auto real = real_path_of(file->descriptor());
        if (!real || !system::fs::path_inside(*real, *confinement.real_folder)) return std::nullopt;
    }
    auto text = system::fs::read_open_file(*file, kAgentFileMaxBytes);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return text;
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
    const std::string file_name = entry.path().filename().string();
    if (file_name.size() <= kEnding.size() || !file_name.ends_with(kEnding)) return std::nullopt;
    std::string name = file_name.substr(0, file_name.size() - kEnding.size());
    // The rule admits ASCII alone, so a name that is not UTF-8 fails it too.
    if (!check_agent_name(name)) return std::nullopt;

    const auto text = read_agent_text(entry.path(), confinement);
    if (!text) return std::nullopt;

    CustomAgent agent;
    agent.title = skills::front_matter_value(*text, "name");
    if (agent.title == name) agent.title.reset();
    agent.description = skills::front_matter_value(*text, "description");
    agent.model = skills::front_matter_value(*text, "model");
    agent.primary = skills::front_matter_value(*text, "mode") == "primary";
    agent.instructions = instructions_of(*text);
    agent.name = std::move(name);
    agent.path = utf8::lossy(entry.path().string());
    return agent;
}

std::vector<CustomAgent> read_agents_dir(const fs::path& folder, const Confinement& confinement) {
    std::vector<CustomAgent> agents;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (auto agent = parse_agent_file(*it, confinement)) agents.push_back(std::move(*agent));
    }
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
