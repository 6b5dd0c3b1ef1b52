#include "usage/antigravity.h"

#include <algorithm>
#include <string>

#include "json/lenient.h"
#include "json/value.h"
#include "provider/probe/runner.h"
#include "system/lines.h"
#include "system/time.h"
#include "types/agent_kind.h"
#include "utf8/space.h"

namespace morvellan_server::usage::antigravity {

namespace {

using json::lenient::member;
using json::lenient::member_or_null;
using json::lenient::text;

constexpr std::string_view kNotInstalled = "Antigravity CLI is not installed";
constexpr std::string_view kUnreadable = "Usage could not be read";

// The first line without its line break; none when the text has no line at all.
std::optional<std::string> first_line(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return std::string(system::first_line(text, system::CarriageReturn::Dropped));
}

}  // namespace

types::UsageWindow bucket_window(const json::Value& group, const json::Value& bucket) {
    const std::string* name = text(group, "name");
    const std::string* window = text(bucket, "window");
    types::UsageWindow out{.label = (name ? *name : "") + " · " + (window ? *window : "")};
    const json::Value* remaining = member(bucket, "remaining_fraction");
    const double left = remaining && remaining->is_number() ? remaining->get<double>() : 1.0;
    // NaN fails both comparisons of clamp's bounds alike; it stays NaN and is written as null.
    out.usedPercent = std::clamp((1.0 - left) * 100.0, 0.0, 100.0);
    if (const std::string* reset = text(bucket, "reset_time")) out.resetsAt = system::time::parse_timestamp_ms(*reset);
    return out;
}

void collect_windows(const json::Value& groups, std::vector<types::UsageWindow>& windows) {
    if (!groups.is_array()) return;
    for (const json::Value& group : groups) {
        const json::Value& buckets = member_or_null(group, "buckets");
        if (!buckets.is_array()) continue;
        for (const json::Value& bucket : buckets) windows.push_back(bucket_window(group, bucket));
    }
}

Reading read_usage(types::UsageSnapshot snapshot, const Clocks& clocks) {
    const auto output =
        provider::probe::run_cli_json(types::AgentKind::Antigravity, {"-p", "/usage", "--output-format", "json"});
    if (!output) return UsageFailure{.message = std::string(kNotInstalled)};
    auto answer = json::parse(utf8::trim_space(output->stdout_text));
    if (!answer) return UsageFailure{.message = first_line(output->stderr_text).value_or(std::string(kUnreadable))};
    const std::string* status = text(*answer, "status");
    if (status && *status == "SUCCESS") {
        collect_windows(member_or_null(member_or_null(member_or_null(*answer, "command"), "data"), "groups"),
                        snapshot.windows);
        snapshot.updatedAt = clocks.wall_ms();
        return snapshot;
    }
    const std::string* error = text(*answer, "error");
    return UsageFailure{.message = error ? *error : std::string(kUnreadable)};
}

}  // namespace morvellan_server::usage::antigravity
