// The usage limits of the Claude account the Claude CLI is signed in with: its credentials, the
// account service's usage and profile answers, and the windows the CLI reports in its output.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "provider/claude/parse/windows.h"
#include "types/usage_snapshot.h"
#include "usage/reading.h"

namespace morvellan_server::usage::claude {

using provider::claude::parse::kWindowTable;
using provider::claude::parse::WindowRow;

// The account service; both paths hang under it.
inline constexpr std::string_view kAccountService = "https://api.anthropic.com";
// The largest answer read.
inline constexpr std::size_t kAnswerCap = std::size_t{1} << 20;

struct Service {
    std::string base = std::string(kAccountService);
    // The authority the service's certificate must chain to; none: the system's.
    std::optional<std::filesystem::path> ca_file;
    // The whole of each request.
    std::chrono::milliseconds limit{10'000};
};

// The answer of the profile, asked at most once per 6 hours (also after a failed request). Its
// lock is held across the request, so one request runs at a time and the other readings wait.
class ProfilePlans {
public:
    // The stored label, or the one `ask` gives when nothing was asked yet or the last request
    // began more than 21,599 s before `now`.
    template <class Ask>
    std::optional<std::string> label(std::chrono::steady_clock::time_point now, Ask&& ask) {
        std::lock_guard guard(mutex_);
        if (asked_at_ && now - *asked_at_ < std::chrono::seconds(21'600)) return label_;
        label_ = ask();
        asked_at_ = now;
        return label_;
    }

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> asked_at_;
    std::optional<std::string> label_;
};

// The process's one.
ProfilePlans& profile_plans();

// ".credentials.json" of the CLI's configuration folder, trimmed and parsed; none when there is no
// folder, the file is not a regular UTF-8 file of at most 1 MiB, or it is not JSON. The macOS
// keychain tool is never run here: a program of its name on Linux is something else.
std::optional<json::Value> read_credentials();

// Reads the account's windows into the empty snapshot and names its plan (the profile's label,
// else the credentials' "subscriptionType"). The token goes in the request's header and nowhere
// else: no failure text or log line holds it, and no redirect is followed.
Reading fetch_usage(types::UsageSnapshot snapshot, const Service& service = {}, const Clocks& clocks = system_clocks(),
                    ProfilePlans& plans = profile_plans());

// The row's window of the usage answer: "utilization" already in percent (none unless a
// number), "resets_at" an ISO-8601 text.
std::optional<types::UsageWindow> read_window(const json::Value& answer, const WindowRow& row);

// The row's window of a "unifiedWindows" object the CLI reported.
inline std::optional<types::UsageWindow> read_reported_window(const json::Value& unified, const WindowRow& row) {
    return provider::claude::parse::reported_window(unified, row);
}

// The label of a profile answer: the organization type without its leading "claude_" (each of
// them) and, when the rate-limit tier ends in a multiplier ("…_20x"), that too; none without a
// text organization type.
std::optional<std::string> profile_label(const json::Value& profile);

// The seconds of a "retry-after" value: a whole number of visible ASCII digits (one "+" before
// them allowed) that fits in 64 bits, else 300.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);

}  // namespace morvellan_server::usage::claude
