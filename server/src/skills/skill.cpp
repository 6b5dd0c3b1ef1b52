#include "skills/skill.h"

#include <algorithm>
#include <system_error>

#include "json/record.h"
#include "system/fs/read_file.h"
#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFence = "---";
constexpr std::string_view kTrailing = "!,.;?:)";

bool is_block_mark(std::string_view value) { return value == ">" || value == "|" || value == ">-" || value == "|-"; }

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

    system::Lines lines(matter, system::CarriageReturn::Dropped);
    for (std::string_view line; lines.next(line);) {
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
        // The folded value ends at the first line that does not continue it, and the search with it.
        for (std::string_view more; lines.next(more);) {
            if (more.empty() || (more.front() != ' ' && more.front() != '\t')) break;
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
