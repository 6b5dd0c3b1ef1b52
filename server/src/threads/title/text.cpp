#define PCRE2_CODE_UNIT_WIDTH 8
#include "threads/title/text.h"

#include <pcre2.h>

#include <functional>
#include <memory>
#include <system_error>

#include "provider/turn/message_text.h"
#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::threads::title {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kGoal = "/goal";

std::string_view first_chars(std::string_view text, std::size_t chars) {
    return text.substr(0, utf8::char_offset(text, chars));
}

// Letters and digits of every script, so a title may be made of any language's words.
bool has_letter_or_digit(std::string_view text) {
    struct Pattern {
        pcre2_code* code = nullptr;
        Pattern() {
            int error = 0;
            PCRE2_SIZE offset = 0;
            constexpr std::string_view kPattern = "[\\p{L}\\p{N}]";
            code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        }
        ~Pattern() { pcre2_code_free(code); }
    };
    static const Pattern pattern;
    if (pattern.code == nullptr) return false;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(pattern.code, nullptr), &pcre2_match_data_free);
    if (!data) return false;
    return pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                       nullptr) >= 0;
}

std::size_t word_end(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && utf8::space_at(text, at) == 0) at += utf8::char_length(text, at);
    return at;
}

std::string skip_mentions(std::string_view text, const std::function<bool(std::string_view)>& also_mention) {
    std::string_view rest = utf8::trim_space_start(text);
    while (true) {
        if (rest.starts_with("![")) {
            const std::size_t open = rest.find("](<");
            if (open == std::string_view::npos) break;
            const std::size_t close = rest.find(">)", open + 3);
            if (close == std::string_view::npos) break;
            rest = utf8::trim_space_start(rest.substr(close + 2));
        } else if (rest.starts_with('@')) {
            const std::size_t end = word_end(rest);
            const std::string_view name = rest.substr(1, end - 1);
            const bool path_like = name.find_first_of("./") != std::string_view::npos;
            if (!path_like && (name.empty() || !also_mention || !also_mention(name))) break;
            rest = utf8::trim_space_start(rest.substr(end));
        } else {
            break;
        }
    }
    return std::string(rest);
}

}  // namespace

std::optional<std::string> clean_title(std::string_view text) {
    std::string_view line = utf8::trim_space(system::first_line(text, system::CarriageReturn::Dropped));
    const std::size_t start = line.find_first_not_of("\"'`");
    if (start == std::string_view::npos) return std::nullopt;
    line = line.substr(start, line.find_last_not_of("\"'`") + 1 - start);
    const std::size_t last = line.find_last_not_of('.');
    line = last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);

    std::string joined;
    std::size_t at = 0;
    while (at < line.size()) {
        if (const std::size_t space = utf8::space_at(line, at); space != 0) {
            at += space;
            continue;
        }
        const std::size_t end = at + word_end(line.substr(at));
        if (!joined.empty()) joined += ' ';
        joined.append(line.substr(at, end - at));
        at = end;
    }
    if (joined.empty()) return std::nullopt;
    return std::string(first_chars(joined, kGeneratedTitleChars));
}

std::string fallback_title(std::string_view text) {
    std::optional<std::string_view> with_letters;
    std::optional<std::string_view> any;
    for (std::string_view raw : system::Lines(text, system::CarriageReturn::BeforeFeed)) {
        const std::string_view line = utf8::trim_space(raw);
        if (line.empty() || line.starts_with(kFence)) continue;
        if (!any) any = line;
        if (!has_letter_or_digit(line)) continue;
        with_letters = line;
        break;
    }
    std::string_view line = with_letters ? *with_letters : any.value_or(std::string_view());
    if (provider::turn::is_goal_command(line)) {
        const std::string_view objective = utf8::trim_space(line.substr(kGoal.size()));
        if (!objective.empty()) line = objective;
    }
    return std::string(first_chars(line, kPlainTitleChars));
}

std::string skip_leading_mentions(std::string_view text) { return skip_mentions(text, nullptr); }

std::string split_leading_mentions(std::string_view text, const std::vector<types::Attachment>& attachments,
                                   const std::optional<std::filesystem::path>& project_folder) {
    return skip_mentions(text, [&](std::string_view name) {
        for (const auto& attachment : attachments)
            if (attachment.name == name) return true;
        if (!project_folder) return false;
        std::error_code ec;
        return std::filesystem::exists(*project_folder / std::string(name), ec);
    });
}

}  // namespace morvellan_server::threads::title
