#include "harness/tools/search/internal/glob_pattern.h"

#include <re2/re2.h>

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::search::detail {
namespace {

constexpr char32_t kSlash = U'/';
constexpr char32_t kMaxScalar = 0x10FFFF;

std::string code(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    return buffer;
}

std::vector<char32_t> scalars(std::string_view text) {
    const std::string valid = utf8::lossy(text);
    std::vector<char32_t> out;
    for (const utf8::Char ch : utf8::chars(valid)) out.push_back(ch.code_point);
    return out;
}

Error fault(std::string_view pattern, std::string_view what) {
    return fail("Invalid glob pattern \"" + std::string(pattern) + "\": " + std::string(what));
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern, Separators separators) {
    const bool kept = separators == Separators::Kept;
    const std::vector<char32_t> p = scalars(pattern);
    std::string out = "(?s)";
    int braces = 0;
    // The plain text the pattern ends with, and where its expression starts.
    std::string tail;
    std::size_t tail_start = out.size();
    const auto boundary_before = [&](std::size_t i) {
        return i == 0 || p[i - 1] == '/' || (braces > 0 && (p[i - 1] == '{' || p[i - 1] == ','));
    };
    const auto boundary_after = [&](std::size_t i) {
        return i == p.size() || p[i] == '/' || (braces > 0 && (p[i] == ',' || p[i] == '}'));
    };
    for (std::size_t i = 0; i < p.size();) {
        const char32_t c = p[i];
        const bool plain = !(c == '*' || c == '?' || c == '[' || c == '{' || (braces > 0 && (c == ',' || c == '}')));
        if (!plain || braces > 0) {
            tail.clear();
            tail_start = SIZE_MAX;
        } else if (tail_start == SIZE_MAX) {
            tail_start = out.size();
        }
        if (c == '*') {
            std::size_t run = i;
            while (run < p.size() && p[run] == '*') ++run;
            if (run - i >= 2 && boundary_before(i) && boundary_after(run)) {
                if (run < p.size() && p[run] == '/') {
                    out += "(?:.*/)?";
                    i = run + 1;
                } else {
                    out += ".*";
                    i = run;
                }
                continue;
            }
            out += kept ? "[^/]*" : ".*";
            i = run;
        } else if (c == '?') {
            out += kept ? "[^/]" : ".";
            ++i;
        } else if (c == '[') {
            std::size_t j = i + 1;
            bool negated = false;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
                negated = true;
                ++j;
            }
            std::vector<std::pair<char32_t, char32_t>> ranges;
            bool closed = false;
            for (bool first = true; j < p.size(); first = false) {
                if (p[j] == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                const char32_t low = p[j++];
                if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
                    const char32_t high = p[j + 1];
                    if (high < low) return fault(pattern, "a range in a character class runs backwards");
                    ranges.emplace_back(low, high);
                    j += 2;
                } else {
                    ranges.emplace_back(low, low);
                }
            }
            if (!closed) return fault(pattern, "unclosed character class (a \"[\" without its \"]\")");
            if (kept) {
                if (negated) {
                    ranges.emplace_back(kSlash, kSlash);
                } else {
                    // The separator is taken out of every range.
                    std::vector<std::pair<char32_t, char32_t>> split;
                    for (const auto& [low, high] : ranges) {
                        if (low <= kSlash && kSlash <= high) {
                            if (low < kSlash) split.emplace_back(low, kSlash - 1);
                            if (kSlash < high) split.emplace_back(kSlash + 1, high);
                        } else {
                            split.emplace_back(low, high);
                        }
                    }
                    ranges = std::move(split);
                }
            }
            if (ranges.empty()) {
                out += "[^" + code(0) + "-" + code(kMaxScalar) + "]";
            } else {
                out += negated ? "[^" : "[";
                for (const auto& [low, high] : ranges) out += low == high ? code(low) : code(low) + "-" + code(high);
                out += "]";
            }
            i = j;
        } else if (c == '{') {
            ++braces;
            out += "(?:";
            ++i;
        } else if (c == ',' && braces > 0) {
            out += "|";
            ++i;
        } else if (c == '}' && braces > 0) {
            --braces;
            out += ")";
            ++i;
        } else {
            std::string literal;
            utf8::append(literal, c);
            out += RE2::QuoteMeta(literal);
            if (braces == 0) tail += literal;
            ++i;
        }
    }
    if (braces > 0) return fault(pattern, "unclosed alternatives (a \"{\" without its \"}\")");
    RE2::Options options;
    options.set_log_errors(false);
    options.set_dot_nl(true);
    auto re = std::make_shared<const RE2>(out, options);
    if (!re->ok()) return fault(pattern, re->error());
    GlobPattern glob;
    if (tail_start != SIZE_MAX) {
        // Anything at all, then the tail: the tail alone decides, as for "**/*.cc".
        const std::string_view head = std::string_view(out).substr(0, tail_start);
        glob.tail_only_ = head == "(?s).*" || head == "(?s)(?:.*/)?.*" || head == "(?s)(?:.*/)?[^/]*";
        glob.tail_ = std::move(tail);
    }
    glob.re_ = std::move(re);
    glob.expression_ = std::move(out);
    return glob;
}

bool GlobPattern::matches(std::string_view path) const {
    if (!path.ends_with(tail_)) return false;
    if (tail_only_) return true;
    return RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

}  // namespace morvellan_server::harness::tools::search::detail
