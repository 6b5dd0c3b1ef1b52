// The Antigravity reader through stand-in CLI scripts started by the probe runner.
#include "usage/antigravity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "provider/probe/configured_paths.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::usage::antigravity {
namespace {

namespace fs = std::filesystem;
using types::AgentKind;

constexpr std::uint64_t kNow = 1'767'225'600'000;

class UsageAntigravity : public ::testing::Test {
protected:
    void TearDown() override { provider::probe::set_configured_paths({}); }
    Reading run(const std::string& body) {
        morvellan_test::write_script(script_, body);
        provider::probe::set_configured_paths({{AgentKind::Antigravity, script_.string()}});
        return read_usage(types::UsageSnapshot{.kind = AgentKind::Antigravity}, clocks_);
    }
    static std::string message(const Reading& r) {
        return std::holds_alternative<UsageFailure>(r) ? std::get<UsageFailure>(r).message : "(a snapshot)";
    }

    fs::path script_ = morvellan_test::test_dir() / "bin/agy";
    Clocks clocks_{.monotonic = [] { return std::chrono::steady_clock::now(); }, .wall_ms = [] { return kNow; }};
    morvellan_test::StandInInit init_;
};

TEST_F(UsageAntigravity, ASuccessfulAnswerGivesOneWindowPerBucket) {
    const Reading got = run(R"(test "$*" = "-p /usage --output-format json" || exit 9
cat <<'EOF'
  {"status":"SUCCESS","command":{"data":{"groups":[
    {"name":"Gemini Pro","buckets":[{"window":"5h","remaining_fraction":0.25,"reset_time":"2026-01-01T05:00:00Z"},
                                    {"window":"week","remaining_fraction":1.5}]},
    {"name":"Flash","buckets":{"window":"x"}},
    {"name":7,"buckets":[{"remaining_fraction":-0.2,"reset_time":"later"},{"remaining_fraction":"half","window":3}]}]}}}
EOF
)");
    ASSERT_TRUE(std::holds_alternative<types::UsageSnapshot>(got)) << message(got);
    const auto& snapshot = std::get<types::UsageSnapshot>(got);
    EXPECT_EQ(snapshot.windows, (std::vector<types::UsageWindow>{
                                    {.label = "Gemini Pro · 5h", .usedPercent = 75, .resetsAt = kNow + 5 * 3'600'000},
                                    {.label = "Gemini Pro · week", .usedPercent = 0},
                                    {.label = " · ", .usedPercent = 100},
                                    {.label = " · ", .usedPercent = 0},
                                }));
    EXPECT_EQ(snapshot.updatedAt, kNow);
    EXPECT_EQ(snapshot.plan, std::nullopt);
    EXPECT_EQ(snapshot.error, std::nullopt);
}

TEST_F(UsageAntigravity, NoGroupsIsASuccessWithoutWindows) {
    for (const char* answer : {R"({"status":"SUCCESS","command":{"data":{"groups":[]}}})",
                               R"({"status":"SUCCESS","command":{"data":{"groups":{}}}})", R"({"status":"SUCCESS"})"}) {
        const Reading got = run("printf '%s' '" + std::string(answer) + "'\nexit 3\n");
        ASSERT_TRUE(std::holds_alternative<types::UsageSnapshot>(got)) << answer;
        EXPECT_TRUE(std::get<types::UsageSnapshot>(got).windows.empty());
        EXPECT_EQ(std::get<types::UsageSnapshot>(got).updatedAt, kNow);
    }
}

TEST_F(UsageAntigravity, FailureTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"printf 'not json'\n", "Usage could not be read"},
        {"printf 'not json'; printf '\\nsecond\\n' >&2\n", ""},
        {"printf 'not json'; printf 'Login needed\\r\\nmore\\n' >&2\n", "Login needed"},
        {"printf 'not json'; printf 'no line break' >&2\n", "no line break"},
        {"printf '\\377\\376'; printf 'bad bytes\\n' >&2\n", "bad bytes"},
        {R"(printf '{"status":"ERROR","error":"Quota service down"}')", "Quota service down"},
        {R"(printf '{"status":"ERROR","error":""}')", ""},
        {R"(printf '{"status":"success","error":7}')", "Usage could not be read"},
        {R"(printf '[1,2]')", "Usage could not be read"},
        {"exit 0\n", "Usage could not be read"},
    };
    for (const auto& [body, text] : cases) EXPECT_EQ(message(run(body)), text) << body;
}

TEST_F(UsageAntigravity, AMissingOrSilentCliIsNotInstalled) {
    provider::probe::set_configured_paths({{AgentKind::Antigravity, (script_.parent_path() / "missing").string()}});
    EXPECT_EQ(message(read_usage(types::UsageSnapshot{.kind = AgentKind::Antigravity}, clocks_)),
              "Antigravity CLI is not installed");
    // An answer that never completes within the runner's 10 s.
    EXPECT_EQ(message(run("printf '{\"status\":'\nexec sleep 60\n")), "Antigravity CLI is not installed");
}

TEST_F(UsageAntigravity, RemainingFractionsClampAndLabels) {
    const std::pair<const char*, double> cases[] = {
        {R"({"remaining_fraction":0.25})", 75},    {R"({"remaining_fraction":1.5})", 0},
        {R"({"remaining_fraction":-0.2})", 100},   {R"({})", 0},
        {R"({"remaining_fraction":null})", 0},     {R"({"remaining_fraction":1e308})", 0},
        {R"({"remaining_fraction":-1e308})", 100},
    };
    const auto group = json::parse(R"({"name":"G"})").value();
    for (const auto& [bucket, used] : cases) {
        const auto window = bucket_window(group, json::parse(bucket).value());
        EXPECT_DOUBLE_EQ(window.usedPercent, used) << bucket;
        EXPECT_EQ(window.label, "G · ");
        EXPECT_EQ(window.resetsAt, std::nullopt);
    }
}

}  // namespace
}  // namespace morvellan_server::usage::antigravity
