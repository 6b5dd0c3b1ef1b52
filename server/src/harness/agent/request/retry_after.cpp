#include "harness/agent/request/retry_after.h"

#include <curl/curl.h>

#include <charconv>
#include <ctime>
#include <string>
#include <system_error>

#include "utf8/space.h"

namespace morvellan_server::harness::agent::request {

std::optional<std::uint64_t> retry_after_seconds(std::string_view header) {
    std::string_view text = utf8::trim_space(header);
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t seconds = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        if (error == std::errc() && end == digits.data() + digits.size()) return seconds;
        return std::nullopt;  // digits past 64 bits are no date either
    }
    if (text.empty()) return std::nullopt;
    const std::string date(text);
    const std::time_t at = curl_getdate(date.c_str(), nullptr);
    if (at == -1) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    return at > now ? static_cast<std::uint64_t>(at - now) : 0;
}

}  // namespace morvellan_server::harness::agent::request
