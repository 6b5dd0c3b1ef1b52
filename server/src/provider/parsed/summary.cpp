#include "provider/parsed/summary.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "json/lenient.h"
#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::parsed {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : system::Lines(text, system::CarriageReturn::BeforeFeed)) lines.push_back(line);
    return lines;
}

std::uint32_t saturate(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<types::EditLines> one_edit(const json::Value& edit) {
    if (json::lenient::is_true(edit, "replace_all")) return std::nullopt;
    const std::string* old_text = json::lenient::text(edit, "old_string");
    const std::string* new_text = json::lenient::text(edit, "new_string");
    if (!old_text || !new_text) return std::nullopt;
    const auto a = split_lines(*old_text);
    const auto b = split_lines(*new_text);
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t prefix = 0;
    while (prefix < shorter && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < shorter - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    return types::EditLines{.added = saturate(b.size() - prefix - suffix),
                            .removed = saturate(a.size() - prefix - suffix)};
}

}  // namespace

std::string summary_line(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < kSummaryChars) {
        if (std::size_t n = utf8::space_at(text, i)) {
            i += n;
            while (std::size_t m = utf8::space_at(text, i)) i += m;
            if (!out.empty() && i < text.size()) {
                out += ' ';
                ++chars;
            }
            continue;
        }
        const std::size_t n = utf8::char_length(text, i);
        out.append(text, i, n);
        i += n;
        ++chars;
    }
    return out;
}

std::string tool_summary(const json::Value& input, std::string_view project_root) {
    static constexpr std::array<const char*, 7> kMembers = {"command", "skill",       "file_path", "pattern",
                                                            "url",     "description", "query"};
    for (const char* name : kMembers) {
        const std::string* text = json::lenient::text(input, name);
        if (!text || text->empty()) continue;
        if (std::string_view(name) == "file_path") return summary_line(relative_path(project_root, *text));
        return summary_line(*text);
    }
    return {};
}

std::string relative_path(std::string_view project_root, std::string_view path) {
    while (project_root.ends_with('/')) project_root.remove_suffix(1);
    if (path.size() > project_root.size() && path.starts_with(project_root) && path[project_root.size()] == '/') {
        path.remove_prefix(project_root.size() + 1);
    }
    if (path.starts_with("./")) path.remove_prefix(2);
    return std::string(path);
}

std::optional<types::EditLines> edit_lines(std::string_view tool_name, const json::Value& input) {
    if (tool_name == "Edit") return one_edit(input);
    if (tool_name == "MultiEdit") {
        if (!input.is_object()) return std::nullopt;
        auto edits = input.find("edits");
        if (edits == input.end() || !edits->is_array()) return std::nullopt;
        std::uint64_t added = 0;
        std::uint64_t removed = 0;
        for (const json::Value& edit : *edits) {
            auto lines = one_edit(edit);
            if (!lines) return std::nullopt;
            added += lines->added;
            removed += lines->removed;
        }
        return types::EditLines{.added = saturate(added), .removed = saturate(removed)};
    }
    if (tool_name == "Write") {
        const std::string* content = json::lenient::text(input, "content");
        if (!content) return std::nullopt;
        return types::EditLines{.added = saturate(split_lines(*content).size()), .removed = 0};
    }
    return std::nullopt;
}

}  // namespace morvellan_server::provider::parsed
