#include "harness/tools/search/internal/line_search.h"

#include <re2/re2.h>

#include <cstring>
#include <string>
#include <utility>

#include "system/lines.h"

namespace morvellan_server::harness::tools::search::detail {
namespace {

// Whether one pass over a text of many lines answers as the lines one by one would: not when the
// pattern names the text's own ends or any byte, or sets flags (a "(?-m)" would make "^" the
// text's start). Escaped backslashes may make this say no where yes was right; that costs time
// only.
bool whole_text_safe(std::string_view pattern) {
    for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            const char next = pattern[i + 1];
            if (next == 'A' || next == 'z' || next == 'C') return false;
            ++i;
        } else if (pattern[i] == '(' && pattern[i + 1] == '?') {
            const char kind = i + 2 < pattern.size() ? pattern[i + 2] : '\0';
            if (kind != ':' && kind != 'P') return false;
        }
    }
    return true;
}

}  // namespace

Result<LineSearch> LineSearch::compile(std::string_view pattern, bool case_insensitive) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!case_insensitive);
    const re2::StringPiece text(pattern.data(), pattern.size());
    auto line = std::make_shared<const RE2>(text, options);
    if (!line->ok()) return fail(line->error());
    LineSearch search;
    search.line_ = std::move(line);
    if (whole_text_safe(pattern)) {
        RE2::Options whole = options;
        whole.set_never_nl(true);
        auto multi = std::make_shared<const RE2>("(?m)(?:" + std::string(pattern) + ")", whole);
        if (multi->ok()) search.text_ = std::move(multi);
    }
    return search;
}

bool LineSearch::matches(std::string_view line) const {
    return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_);
}

void LineSearch::matching_lines(std::string_view block,
                                const std::function<bool(std::size_t, std::string_view)>& on_match,
                                bool per_line) const {
    // A carriage return ends no line but is cut from the end of one, which "$" and "\s" would see.
    if (per_line || !text_ || block.find('\r') != std::string_view::npos) {
        std::size_t index = 0;
        for (std::string_view line : system::Lines(block, system::CarriageReturn::BeforeFeed)) {
            if (matches(line) && !on_match(index, line)) return;
            ++index;
        }
        return;
    }
    const re2::StringPiece text(block.data(), block.size());
    std::size_t index = 0;
    std::size_t line_start = 0;
    while (line_start < block.size()) {
        re2::StringPiece found;
        if (!text_->Match(text, line_start, block.size(), RE2::UNANCHORED, &found, 1)) return;
        const auto at = static_cast<std::size_t>(found.data() - block.data());
        // An empty match after the last line feed is no line of its own.
        if (at == block.size() && block.back() == '\n') return;
        for (const char* nl;
             (nl = static_cast<const char*>(std::memchr(block.data() + line_start, '\n', at - line_start)));) {
            line_start = static_cast<std::size_t>(nl - block.data()) + 1;
            ++index;
        }
        std::size_t end = block.find('\n', line_start);
        if (end == std::string_view::npos) end = block.size();
        if (!on_match(index, block.substr(line_start, end - line_start))) return;
        line_start = end + 1;
        ++index;
    }
}

}  // namespace morvellan_server::harness::tools::search::detail
