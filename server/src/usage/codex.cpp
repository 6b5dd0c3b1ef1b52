#include "usage/codex.h"

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "import/codex.h"
#include "json/lenient.h"
#include "json/value.h"
#include "provider/codex/home.h"
#include "system/fs/read_file.h"
#include "system/time.h"
#include "usage/internal/backward_lines.h"
#include "usage/window_label.h"
#include "utf8/utf8.h"

namespace morvellan_server::usage::codex {

namespace {

namespace fs = std::filesystem;
using json::lenient::count;
using json::lenient::member;
using json::lenient::member_or_null;
using json::lenient::text;

constexpr std::string_view kNoHome = "Codex home not found";
constexpr std::string_view kNothingYet = "No usage reported yet — send a Codex message first";
constexpr std::string_view kQuotedWord = "\"rate_limits\"";

struct Report {
    json::Value line;
    std::uint64_t event_ms = 0;
};

std::optional<Report> qualifying(std::string_view line) {
    // glibc's memmem: the word is looked for in every line passed over, most of them long.
    if (!::memmem(line.data(), line.size(), kQuotedWord.data(), kQuotedWord.size()) || !utf8::is_valid(line))
        return std::nullopt;
    const std::size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    line = line.substr(first, line.find_last_not_of(" \t\r\n") + 1 - first);
    auto value = json::parse(line);
    if (!value) return std::nullopt;
    if (!member_or_null(member_or_null(member_or_null(*value, "payload"), "rate_limits"), "primary").is_object())
        return std::nullopt;
    const std::string* stamp = text(*value, "timestamp");
    if (!stamp) return std::nullopt;
    const auto event_ms = system::time::parse_timestamp_ms(*stamp);
    if (!event_ms) return std::nullopt;
    return Report{std::move(*value), *event_ms};
}

std::optional<Report> newest_report(const fs::path& path) {
    const auto file = system::fs::open_regular_file(path, system::fs::Links::Follow);
    if (!file) return std::nullopt;
    std::optional<Report> report;
    find_line_backwards(*file, kChunkBytes, kMaxLineBytes, [&](std::string_view line) {
        report = qualifying(line);
        return report.has_value();
    });
    return report;
}

}  // namespace

std::optional<types::UsageWindow> read_window(const json::Value& rate_limits, std::uint64_t event_ms,
                                              std::string_view key, std::uint64_t now_ms) {
    const json::Value& window = member_or_null(rate_limits, key);
    const json::Value* used = member(window, "used_percent");
    const auto minutes = count(window, "window_minutes");
    if (!used || !used->is_number() || !minutes) return std::nullopt;
    types::UsageWindow out{.label = window_label(*minutes), .usedPercent = used->get<double>()};
    // A time past what milliseconds since 1970 can hold counts as none given.
    std::optional<std::uint64_t> resets;
    if (auto at = count(window, "resets_at"); at && *at <= UINT64_MAX / 1000) {
        resets = *at * 1000;
    } else if (auto in = count(window, "resets_in_seconds"); in && *in <= (UINT64_MAX - event_ms) / 1000) {
        resets = event_ms + *in * 1000;
    }
    if (resets && *resets <= now_ms) {
        out.usedPercent = 0;
        resets.reset();
    }
    out.resetsAt = resets;
    return out;
}

Reading read_usage(types::UsageSnapshot snapshot, const Clocks& clocks) {
    const auto home = provider::codex::codex_home();
    if (!home) return UsageFailure{.message = std::string(kNoHome)};
    std::vector<import::codex::RolloutFile> files = import::codex::list_rollout_files(*home / "sessions");
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (files.size() > kMaxFiles) files.resize(kMaxFiles);
    for (const auto& [written, path] : files) {
        auto report = newest_report(path);
        if (!report) continue;
        const json::Value& limits = member_or_null(member_or_null(report->line, "payload"), "rate_limits");
        snapshot.plan = json::lenient::text_opt(limits, "plan_type");
        const std::uint64_t now = clocks.wall_ms();
        for (const std::string_view key : {"primary", "secondary"}) {
            if (auto window = read_window(limits, report->event_ms, key, now))
                snapshot.windows.push_back(std::move(*window));
        }
        snapshot.updatedAt = report->event_ms;
        return snapshot;
    }
    return UsageFailure{.message = std::string(kNothingYet)};
}

}  // namespace morvellan_server::usage::codex
