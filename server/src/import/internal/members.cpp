// Raw members, strings and content parts of JSON lines, read in the one walk over the line.
#include "import/internal/members.h"

namespace morvellan_server::import {

bool skip(json::Reader& r) {
    if (r.peek() != '"') return r.skip_value();
    std::string_view ignored;
    return r.read_string(ignored);
}

bool raw_value(json::Reader& r, std::string_view text, std::string_view& out) {
    r.peek();
    const std::size_t start = r.position();
    if (!skip(r)) return false;
    out = text.substr(start, r.position() - start);
    return true;
}

std::optional<std::string> string_of(std::string_view raw) {
    if (!raw.starts_with('"')) return std::nullopt;
    json::Reader r(raw);
    std::string out;
    if (!r.read_string(out)) return std::nullopt;
    return out;
}

bool is_string(std::string_view raw, std::string_view word) {
    if (raw.size() == word.size() + 2 && raw.front() == '"' && raw.substr(1, word.size()) == word) return true;
    if (raw.find('\\') == std::string_view::npos) return false;
    return string_of(raw) == word;
}

bool read_parts(json::Reader& r, std::string_view text, std::vector<RawPart>& parts) {
    if (!r.begin_array()) return false;
    while (r.next_element()) {
        if (r.peek() != '{') {
            if (!skip(r)) return false;
            continue;
        }
        RawPart part;
        const bool whole = each_member(r, [&](std::string_view key) {
            std::string_view ignored;
            std::string_view& into = key == "type" ? part.type : key == "text" ? part.text : ignored;
            return raw_value(r, text, into);
        });
        if (!whole) return false;
        parts.push_back(part);
    }
    return !r.failed();
}

std::string joined_texts(std::span<const RawPart> parts, std::string_view type, std::string_view separator) {
    std::string joined;
    bool first = true;
    for (const RawPart& part : parts) {
        if (!is_string(part.type, type)) continue;
        const std::optional<std::string> text = string_of(part.text);
        if (!text) continue;
        if (!first) joined += separator;
        joined += *text;
        first = false;
    }
    return joined;
}

}  // namespace morvellan_server::import
