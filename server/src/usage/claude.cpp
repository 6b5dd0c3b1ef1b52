#include "usage/claude.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "json/lenient.h"
#include "provider/claude/cli/files.h"
#include "system/fs/read_file.h"
#include "system/http/http.h"
#include "system/time.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::usage::claude {

namespace {

using json::lenient::count;
using json::lenient::member;
using json::lenient::member_or_null;
using json::lenient::text;

constexpr std::string_view kNotSignedIn = "Not signed in with a Claude subscription";
constexpr std::string_view kExpired = "Sign-in expired — run `claude` to refresh it";
constexpr std::string_view kCouldNotLoad = "Couldn't load usage: ";
constexpr std::size_t kCredentialsCap = std::size_t{1} << 20;
constexpr std::uint64_t kDefaultRetrySeconds = 300;
// A back-off past a year is one year: the instant and the wall time it gives stay representable.
constexpr std::uint64_t kLongestRetrySeconds = 365ull * 24 * 3600;

// Decimal digits, one "+" before them allowed, fitting `Int`.
template <class Int>
std::optional<Int> whole_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

system::http::Request account_request(const Service& service, std::string_view path, std::string_view token) {
    system::http::Request request{.url = service.base + std::string(path)};
    request.headers = {system::http::bearer(token), {"anthropic-beta", "oauth-2025-04-20"}};
    request.whole_limit = service.limit;
    request.body_cap = kAnswerCap;
    // The cut flag tells the over-cap case apart without reading the layer's failure text.
    request.over_cap = system::http::OverCap::Cut;
    // A redirect would carry the bearer header to wherever it points.
    request.max_redirects = 0;
    if (service.ca_file) request.ca_file = service.ca_file->string();
    return request;
}

std::optional<std::string> ask_profile(system::http::Client& client, const Service& service, std::string_view token) {
    auto answer = client.fetch(account_request(service, "/api/oauth/profile", token));
    if (!answer || answer->status < 200 || answer->status > 299 || answer->body.cut) return std::nullopt;
    auto profile = json::parse(answer->body.bytes);
    if (!profile) return std::nullopt;
    return profile_label(*profile);
}

}  // namespace

ProfilePlans& profile_plans() {
    static ProfilePlans plans;
    return plans;
}

std::optional<json::Value> read_credentials() {
    const auto folder = provider::claude::cli::config_dir();
    if (!folder) return std::nullopt;
    const auto bytes =
        system::fs::read_regular_file(*folder / ".credentials.json", kCredentialsCap, system::fs::Links::Follow);
    if (!bytes || !utf8::is_valid(*bytes)) return std::nullopt;
    auto value = json::parse(utf8::trim_space(*bytes));
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<types::UsageWindow> read_window(const json::Value& answer, const WindowRow& row) {
    const json::Value& window = member_or_null(answer, row.key);
    const json::Value* used = member(window, "utilization");
    if (!used || !used->is_number()) return std::nullopt;
    types::UsageWindow out{.label = std::string(row.label), .usedPercent = used->get<double>()};
    if (const std::string* resets = text(window, "resets_at")) out.resetsAt = system::time::parse_timestamp_ms(*resets);
    return out;
}

std::optional<std::string> profile_label(const json::Value& profile) {
    const json::Value& organization = member_or_null(profile, "organization");
    const std::string* type = text(organization, "organization_type");
    if (!type) return std::nullopt;
    std::string_view base = *type;
    while (base.starts_with("claude_")) base.remove_prefix(7);
    std::string label(base);
    if (const std::string* tier = text(organization, "rate_limit_tier")) {
        const std::size_t cut = tier->rfind('_');
        const std::string_view part =
            cut == std::string::npos ? std::string_view(*tier) : std::string_view(*tier).substr(cut + 1);
        if (part.size() >= 2 && part.ends_with('x') && whole_number<std::uint32_t>(part.substr(0, part.size() - 1)))
            label += " " + std::string(part);
    }
    return label;
}

std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
    if (!header) return kDefaultRetrySeconds;
    const bool visible = std::all_of(header->begin(), header->end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!visible) return kDefaultRetrySeconds;
    return whole_number<std::uint64_t>(*header).value_or(kDefaultRetrySeconds);
}

Reading fetch_usage(types::UsageSnapshot snapshot, const Service& service, const Clocks& clocks, ProfilePlans& plans) {
    const auto credentials = read_credentials();
    if (!credentials) return UsageFailure{.message = std::string(kNotSignedIn)};
    const json::Value& oauth = member_or_null(*credentials, "claudeAiOauth");
    const std::string* token = text(oauth, "accessToken");
    if (!token) return UsageFailure{.message = std::string(kNotSignedIn)};
    if (auto expires = count(oauth, "expiresAt"); expires && *expires < clocks.wall_ms())
        return UsageFailure{.message = std::string(kExpired)};
    snapshot.plan = json::lenient::text_opt(oauth, "subscriptionType");

    system::http::Client client;
    auto answer = client.fetch(account_request(service, "/api/oauth/usage", *token));
    if (!answer) return UsageFailure{.message = std::string(kCouldNotLoad) + answer.error()};
    const int status = answer->status;
    if (status == 429) {
        const std::uint64_t seconds = std::min(
            retry_after_seconds(system::http::header_value(answer->head, "retry-after")), kLongestRetrySeconds);
        const std::uint64_t minutes = std::max<std::uint64_t>(1, seconds / 60 + (seconds % 60 != 0 ? 1 : 0));
        return UsageFailure{.message = "Anthropic is rate-limiting usage checks; trying again in about " +
                                       std::to_string(minutes) + " min",
                            .retry_after = std::chrono::seconds(seconds)};
    }
    if (status < 200 || status > 299)
        return UsageFailure{.message = "Couldn't load usage (HTTP " + std::to_string(status) + ")"};
    if (answer->body.cut)
        return UsageFailure{.message = std::string(kCouldNotLoad) + "the answer is larger than 1 MiB"};
    auto usage = json::parse(answer->body.bytes);
    if (!usage) return UsageFailure{.message = std::string(kCouldNotLoad) + usage.error()};
    for (const WindowRow& row : kWindowTable) {
        if (auto window = read_window(*usage, row)) snapshot.windows.push_back(std::move(*window));
    }
    snapshot.updatedAt = clocks.wall_ms();
    if (auto label = plans.label(clocks.monotonic(), [&] { return ask_profile(client, service, *token); }))
        snapshot.plan = std::move(label);
    return snapshot;
}

}  // namespace morvellan_server::usage::claude
