#include "system/http/internal/checks.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "system/http/http.h"
#include "system/lines.h"

namespace morvellan_server::system::http {
namespace {

// Loopback never goes through a proxy, whatever the environment says.
constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    }
    return true;
}

bool starts_with_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
        if (c != kScheme[i]) return false;
    }
    return true;
}

// A name that is no token may hold anything: shown with its odd bytes escaped.
std::string shown_name(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Where the user part ("user:password", without the "@") and the query (without the "?") sit.
struct Secrets {
    std::string_view user;
    std::string_view query;
};

Secrets secrets_of(std::string_view url) {
    Secrets found;
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    if (scheme != std::string_view::npos) {
        const std::size_t at = url.substr(start, end - start).rfind('@');
        if (at != std::string_view::npos) found.user = url.substr(start, at);
    }
    const std::size_t question = url.find('?', end);
    if (question != std::string_view::npos) {
        const std::size_t hash = std::min(url.find('#', question), url.size());
        found.query = url.substr(question + 1, hash - question - 1);
    }
    return found;
}

void erase_all(std::string& text, std::string_view part) {
    if (part.empty()) return;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
}

}  // namespace

bool sendable(const Header& header) {
    return is_token(header.name) && header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

Header bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

Header basic(std::string_view user, std::string_view password) {
    const std::string pair = std::string(user) + ":" + std::string(password);
    std::string encoded(sodium_base64_ENCODED_LEN(pair.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(pair.data()), pair.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    return {"Authorization", "Basic " + encoded};
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::string_view line : Lines(head)) {
        const std::size_t colon = line.find(':');
        if (colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(line[i]) == lower(name[i]);
        if (!same) continue;
        line.remove_prefix(colon + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        return std::string(line);
    }
    return std::nullopt;
}

Status check_headers(const std::vector<Header>& headers) {
    Request request;
    request.headers = headers;
    return internal::check_request(request);
}

std::string shown_url(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view host = url.substr(start, end - start);
    if (const std::size_t at = host.rfind('@'); scheme != std::string_view::npos && at != std::string_view::npos)
        host.remove_prefix(at + 1);
    std::string_view path = url.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
    return std::string(url.substr(0, start)).append(host).append(path);
}

namespace internal {

Status check_request(const Request& request) {
    if (!is_token(request.method))
        return fail("The HTTP method " + shown_name(request.method) + " is not an HTTP token");
    // curl reads the address as a C string: the part after a NUL would never be asked for.
    if (request.url.find('\0') != std::string::npos)
        return fail("The address " + shown_url(request.url) + " holds a NUL character");
    if (request.https_only && !starts_with_https(request.url))
        return fail("The address " + shown_url(request.url) + " is not https");
    for (const Header& header : request.headers) {
        if (!is_token(header.name)) return fail("The header name " + shown_name(header.name) + " is not an HTTP token");
        if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return fail("The value of the header " + shown_name(header.name) + " holds a line break or NUL");
    }
    return {};
}

// curl replaces the environment's no_proxy with the option, so the user's list is kept in it.
std::string no_proxy_list() {
    std::string list(kLoopback);
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            // "*" (no proxy for any host) counts only as the whole list.
            if (std::string_view(value) == "*") return "*";
            list += ',';
            list += value;
            break;
        }
    }
    return list;
}

std::string without_secrets(std::string text, std::string_view url) {
    const Secrets secrets = secrets_of(url);
    if (!url.empty())
        for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + 1))
            text.replace(at, url.size(), shown_url(url));
    if (!secrets.user.empty()) erase_all(text, std::string(secrets.user) + "@");
    if (!secrets.query.empty()) erase_all(text, "?" + std::string(secrets.query));
    // The bare parts too, where they are long enough not to be common words.
    if (secrets.user.size() >= 4) erase_all(text, secrets.user);
    if (const std::size_t colon = secrets.user.find(':'); colon != std::string_view::npos)
        if (secrets.user.size() - colon - 1 >= 4) erase_all(text, secrets.user.substr(colon + 1));
    if (secrets.query.size() >= 4) erase_all(text, secrets.query);
    return text;
}

std::string describe(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    return count % 1000 == 0 && count != 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

}  // namespace internal
}  // namespace morvellan_server::system::http
