#include "skills/skill.h"

#include <algorithm>
#include <system_error>

#include "json/record.h"
#include "system/fs/read_file.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFence = "---";
constexpr std::string_view kTrailing = "!,.;?:)";

bool is_block_mark(std::string_view value) { return value == ">" || value == "|" || value == ">-" || value == "|-"; }

// The line that starts at `at` (its line feed and a carriage return before it not included), and
// where the next one starts.
std::string_view line_at(std::string_view text, std::size_t at, std::size_t& next) {
    const std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    next = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

MV_JSON_RECORD(Skill) {
    static const auto d = json::record<Skill>("Skill", {
                                                           json::required<&Skill::name>("name"),
                                                           json::optional<&Skill::description>("description"),
                                                           json::required<&Skill::path>("path"),
                                                           json::required<&Skill::enabled>("enabled"),
                                                       });
    return d;
}

std::optional<std::string> front_matter_value(std::string_view text, std::string_view key) {
    if (!text.starts_with(kFence)) return std::nullopt;
    std::string_view matter = text.substr(kFence.size());
    if (const std::size_t close = matter.find("\n---"); close != std::string_view::npos)
        matter = matter.substr(0, close);

    std::size_t at = 0;
    while (at <= matter.size()) {
        std::size_t next = 0;
        const std::string_view line = line_at(matter, at, next);
        at = next;
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        const std::string_view value = utf8::trim_space(line.substr(key.size() + 1));
        if (!value.empty() && !is_block_mark(value)) {
            const std::size_t first = value.find_first_not_of("\"'");
            if (first == std::string_view::npos) return std::nullopt;
            const std::size_t last = value.find_last_not_of("\"'");
            return std::string(value.substr(first, last - first + 1));
        }
        std::string folded;
        bool any = false;
        while (at <= matter.size()) {
            const std::string_view more = line_at(matter, at, next);
            if (more.empty() || (more.front() != ' ' && more.front() != '\t')) break;
            at = next;
            if (any) folded.push_back(' ');
            folded += utf8::trim_space(more);
            any = true;
        }
        if (folded.empty()) return std::nullopt;
        return folded;
    }
    return std::nullopt;
}

std::optional<Skill> read_skill(const fs::directory_entry& entry) {
    const fs::path file = entry.path() / "SKILL.md";
    auto text = system::fs::read_regular_file(file, kSkillFileMaxBytes, system::fs::Links::Follow);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    Skill skill;
    if (auto name = front_matter_value(*text, "name"))
        skill.name = std::move(*name);
    else
        skill.name = utf8::lossy(entry.path().filename().string());
    skill.description = front_matter_value(*text, "description");
    std::error_code ec;
    const fs::path canonical = fs::canonical(file, ec);
    skill.path = utf8::lossy(ec ? file.string() : canonical.string());
    return skill;
}

std::vector<Skill> read_skills_dir(const fs::path& folder) {
    std::vector<Skill> skills;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (auto skill = read_skill(*it)) skills.push_back(std::move(*skill));
    }
    std::stable_sort(skills.begin(), skills.end(), [](const Skill& a, const Skill& b) { return a.name < b.name; });
    return skills;
}

std::optional<std::string_view> mentioned_name(std::string_view word) {
    if (!word.starts_with('$')) return std::nullopt;
    while (word.size() > 1 && kTrailing.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    return word.substr(1);
}

}  // namespace morvellan_server::skills
