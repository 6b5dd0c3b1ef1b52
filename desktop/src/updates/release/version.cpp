// Deciding: release versions, their order against the running one, the withdrawn list and the
// choice of the download.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/release.h"

namespace morvellan::updates::release {

namespace {

struct Version {
    std::string_view core[3];
    std::vector<std::string_view> pre;
    std::vector<std::string_view> build;
};

bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A number without a leading zero ("0" itself is one).
bool is_number(std::string_view text) { return is_digits(text) && (text.size() == 1 || text[0] != '0'); }

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::vector<std::string_view>> identifiers(std::string_view text, bool pre) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty()) return std::nullopt;
        for (const char c : part)
            if (!is_identifier_char(c)) return std::nullopt;
        if (pre && is_digits(part) && !is_number(part)) return std::nullopt;
        out.push_back(part);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::optional<Version> parse(std::string_view text) {
    Version v;
    const std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        v.core[i] = text.substr(0, dot);
        if (!is_number(v.core[i])) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return v;
}

// Numbers by value: the longer one is larger, else the bytes decide.
int compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a == b ? 0 : 1;
}

int compare_identifier(std::string_view a, std::string_view b) {
    const bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // Build identifiers may have leading zeros: their value decides.
        while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
        while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
        return compare_numbers(a, b);
    }
    if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_lists(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (const int c = compare_identifier(a[i], b[i]); c != 0) return c;
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

int compare(const Version& a, const Version& b) {
    for (int i = 0; i < 3; ++i)
        if (const int c = compare_numbers(a.core[i], b.core[i]); c != 0) return c;
    // A version without a pre-release ranks above the same version with one.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (const int c = compare_lists(a.pre, b.pre); c != 0) return c;
    return compare_lists(a.build, b.build);
}

}  // namespace

std::string release_version(std::string_view tag) {
    while (tag.starts_with('v')) tag.remove_prefix(1);
    return std::string(tag);
}

bool is_newer(std::string_view candidate, std::string_view running) {
    const auto a = parse(candidate);
    const auto b = parse(running);
    return a && b && compare(*a, *b) > 0;
}

bool is_withdrawn(const std::vector<std::string>& withdrawn, std::string_view running) {
    for (const std::string& entry : withdrawn)
        if (release_version(entry) == running) return true;
    return false;
}

const Asset* choose_asset(const std::vector<Asset>& assets, std::string_view machine) {
    const std::string suffix = "-" + std::string(machine) + ".AppImage";
    for (const Asset& asset : assets)
        if (asset.name.ends_with(suffix)) return &asset;
    return nullptr;
}

}  // namespace morvellan::updates::release
