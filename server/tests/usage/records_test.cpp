#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "types/usage_snapshot.h"
#include "usage/window_label.h"

namespace morvellan_server::usage {
namespace {

using types::AgentKind;
using types::UsageSnapshot;

TEST(UsageRecords, SnapshotJsonHasEveryMemberInOrderAbsentOnesAsNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        UsageSnapshot snapshot;
        std::string json;
    } cases[] = {
        {{.kind = AgentKind::OpenCode, .error = "OpenCode has no plan limits to show"},
         R"({"kind":"opencode","plan":null,"windows":[],"error":"OpenCode has no plan limits to show","updatedAt":null,"retryAt":null})"},
        {{.kind = AgentKind::Claude,
          .plan = "max 20x",
          .windows = {{.label = "Session (5h)", .usedPercent = 12.5, .resetsAt = 1767225600000},
                      {.label = "Weekly · Opus", .usedPercent = 0}},
          .updatedAt = 18446744073709551615u,
          .retryAt = 1},
         R"j({"kind":"claude","plan":"max 20x","windows":[{"label":"Session (5h)","usedPercent":12.5,"resetsAt":1767225600000},)j"
         R"({"label":"Weekly · Opus","usedPercent":0.0,"resetsAt":null}],"error":null,"updatedAt":18446744073709551615,"retryAt":1})"},
        {{.kind = AgentKind::Antigravity,
          .windows = {{.label = "a", .usedPercent = nan},
                      {.label = "b", .usedPercent = inf},
                      {.label = "c", .usedPercent = -inf}}},
         R"({"kind":"antigravity","plan":null,"windows":[{"label":"a","usedPercent":null,"resetsAt":null},)"
         R"({"label":"b","usedPercent":null,"resetsAt":null},{"label":"c","usedPercent":null,"resetsAt":null}],)"
         R"("error":null,"updatedAt":null,"retryAt":null})"},
        // A text of the agent's own is escaped, never able to end the string.
        {{.kind = AgentKind::Api, .plan = "\"},\x01", .error = "line\nbreak"},
         R"({"kind":"api","plan":"\"},\u0001","windows":[],"error":"line\nbreak","updatedAt":null,"retryAt":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.snapshot.write_json(), c.json);
}

TEST(UsageRecords, WindowLabels) {
    const std::pair<std::uint64_t, std::string> cases[] = {
        {300, "Session (5h)"},
        {10080, "Weekly"},
        {1440, "1-day"},
        {0, "0-day"},
        {2880, "2-day"},
        {4320, "3-day"},
        {60, "1h"},
        {90, "2h"},
        {150, "3h"},
        {30, "1h"},
        {29, "0h"},
        {20, "0h"},
        {299, "5h"},
        {301, "5h"},
        {10081, "168h"},
        {std::numeric_limits<std::uint64_t>::max(), "307445734561825860h"},
        {std::numeric_limits<std::uint64_t>::max() / 1440 * 1440, "12810238940076077-day"},
    };
    for (const auto& [minutes, label] : cases) EXPECT_EQ(window_label(minutes), label) << minutes;
}

}  // namespace
}  // namespace morvellan_server::usage
