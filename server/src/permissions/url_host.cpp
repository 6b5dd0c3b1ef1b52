#include "permissions/url_host.h"

#include <array>
#include <cstdint>

namespace morvellan_server::permissions {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const char l = lower(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool forbidden_in_domain(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// One part of an IPv4 address: decimal, 0-led octal or 0x-led hexadecimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (value > 0xffffffffULL) value = 0x100000000ULL;  // too large either way; keeps it from wrapping
    }
    return value;
}

// Whether the host's last label makes it an IPv4 address for the URL parser.
bool ends_in_number(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x';
}

std::optional<std::string> ipv4(std::string_view host) {
    std::array<std::uint64_t, 4> parts{};
    std::size_t count = 0;
    if (host.ends_with('.')) host.remove_suffix(1);
    while (true) {
        const std::size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        if (count == 4) return std::nullopt;
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        parts[count++] = *number;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 255) return std::nullopt;
    }
    const std::uint64_t last_limit = 1ULL << (8 * (5 - count));
    if (parts[count - 1] >= last_limit) return std::nullopt;
    std::uint64_t address = parts[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out.push_back('.');
        out += std::to_string((address >> shift) & 0xff);
    }
    return out;
}

// "[...]" in its shortest form; embedded IPv4 tails are not read here and count as unreadable.
std::optional<std::string> ipv6(std::string_view inner) {
    std::array<std::uint16_t, 8> pieces{};
    int count = 0;
    int compress = -1;
    std::size_t i = 0;
    if (inner.starts_with("::")) {
        compress = 0;
        i = 2;
    } else if (inner.starts_with(':')) {
        return std::nullopt;
    }
    while (i < inner.size()) {
        if (count == 8) return std::nullopt;
        if (inner[i] == ':') {
            if (compress >= 0) return std::nullopt;
            ++i;
            compress = count;
            continue;
        }
        std::uint32_t value = 0;
        int length = 0;
        while (length < 4 && i < inner.size() && hex_value(inner[i]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(inner[i]));
            ++i;
            ++length;
        }
        if (length == 0) return std::nullopt;
        pieces[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(value);
        if (i == inner.size()) break;
        if (inner[i] != ':') return std::nullopt;
        ++i;
        if (i == inner.size()) return std::nullopt;
    }
    if (compress >= 0) {
        int swaps = count - compress;
        int to = 7;
        count = compress + swaps;
        while (to != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(to)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --to;
            --swaps;
        }
    } else if (count != 8) {
        return std::nullopt;
    }
    // The longest run of two or more zero pieces is written "::".
    int best = -1, best_length = 1;
    for (int start = 0; start < 8;) {
        if (pieces[static_cast<std::size_t>(start)] != 0) {
            ++start;
            continue;
        }
        int end = start;
        while (end < 8 && pieces[static_cast<std::size_t>(end)] == 0) ++end;
        if (end - start > best_length) {
            best = start;
            best_length = end - start;
        }
        start = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int p = 0; p < 8; ++p) {
        if (ignore0 && pieces[static_cast<std::size_t>(p)] == 0) continue;
        ignore0 = false;
        if (p == best) {
            out += p == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        for (std::uint16_t v = pieces[static_cast<std::size_t>(p)]; piece.empty() || v != 0; v >>= 4) {
            piece.insert(piece.begin(), kHex[v & 0xf]);
        }
        out += piece;
        if (p != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::optional<std::string> read_host(std::string_view authority) {
    // The user part runs to the last "@".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        host = host.substr(0, close + 1);
    } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    std::uint32_t port_value = 0;
    for (char c : port) {
        if (!is_digit(c)) return std::nullopt;
        port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
        if (port_value > 65535) return std::nullopt;
    }
    if (host.starts_with('[')) return ipv6(host.substr(1, host.size() - 2));
    std::string decoded = percent_decode(host);
    for (char& c : decoded) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || forbidden_in_domain(byte)) return std::nullopt;
        c = lower(c);
    }
    if (decoded.empty() || decoded == ".") return std::nullopt;
    if (ends_in_number(decoded)) return ipv4(decoded);
    if (decoded.ends_with('.')) decoded.pop_back();
    return decoded;
}

bool special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
    // Leading and trailing controls and blanks go, tabs and line feeds anywhere.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string text;
    text.reserve(url.size());
    for (char c : url) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        text.push_back(c == '\\' ? '/' : c);
    }
    std::string_view rest = text;
    std::size_t scheme_end = 0;
    if (!rest.empty() && is_alpha(rest[0])) {
        scheme_end = 1;
        while (scheme_end < rest.size() &&
               (is_alpha(rest[scheme_end]) || is_digit(rest[scheme_end]) || rest[scheme_end] == '+' ||
                rest[scheme_end] == '-' || rest[scheme_end] == '.')) {
            ++scheme_end;
        }
    }
    std::string scheme;
    for (char c : rest.substr(0, scheme_end)) scheme.push_back(lower(c));
    const bool has_scheme = scheme_end > 0 && scheme_end < rest.size() && rest[scheme_end] == ':';
    if (has_scheme && special_scheme(scheme)) {
        rest.remove_prefix(scheme_end + 1);
        while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    } else if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
        rest.remove_prefix(sep + 3);
    }
    const std::size_t end = rest.find_first_of("/?#");
    return read_host(rest.substr(0, end));
}

}  // namespace morvellan_server::permissions
