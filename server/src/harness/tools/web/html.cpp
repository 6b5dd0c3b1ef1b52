// HTML to plain text in one forward pass over the page, tags matched in an ASCII-lowered copy.
#include <string>
#include <string_view>
#include <utility>

#include "harness/tools/web.h"
#include "system/lines.h"
#include "utf8/space.h"

namespace morvellan_server::harness::tools::web {

namespace {

constexpr std::string_view kLineBreakTags[] = {"<p", "<br", "<div", "<li", "<h", "<tr", "</p", "</div", "</li"};

constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
    {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"},
};

std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(from, at)) != std::string::npos; at = found + from.size()) {
        out.append(text, at, found - at);
        out.append(to);
    }
    out.append(text, at, std::string::npos);
    return out;
}

}  // namespace

bool is_html_type(std::string_view content_type) {
    for (const char c : content_type)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return content_type.find("html") != std::string_view::npos;
}

std::string html_to_text(std::string_view html) {
    std::string lowered(html);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const std::string_view low = lowered;

    std::string out;
    out.reserve(html.size());
    std::size_t at = 0;
    const auto skip_past = [&](std::string_view end) {
        const std::size_t found = low.find(end, at);
        at = found == std::string_view::npos ? html.size() : found + end.size();
    };
    while (at < html.size()) {
        const std::string_view rest = low.substr(at);
        if (rest.starts_with("<script")) {
            skip_past("</script>");
        } else if (rest.starts_with("<style")) {
            skip_past("</style>");
        } else if (rest.front() == '<') {
            for (const std::string_view tag : kLineBreakTags) {
                if (rest.starts_with(tag)) {
                    out.push_back('\n');
                    break;
                }
            }
            skip_past(">");
        } else {
            const std::size_t next = low.find('<', at);
            const std::size_t end = next == std::string_view::npos ? html.size() : next;
            out.append(html.substr(at, end - at));
            at = end;
        }
    }
    for (const auto& [entity, text] : kEntities) out = replace_all(out, entity, text);

    std::string text;
    text.reserve(out.size());
    bool any = false, last_empty = true;
    for (std::string_view raw : system::Lines(out, system::CarriageReturn::BeforeFeed)) {
        const std::string_view line = utf8::trim_space(raw);
        if (line.empty() && last_empty) continue;
        if (any) text.push_back('\n');
        text.append(line);
        any = true;
        last_empty = line.empty();
    }
    return text;
}

}  // namespace morvellan_server::harness::tools::web
