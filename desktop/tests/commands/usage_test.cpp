// The usage command on a real server's cache: the kinds without plan limits, and Claude read from
// an HTTPS stand-in of the account service that counts the requests reaching it.
#include "commands/usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "server.h"
#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "support/test_tls.h"
#include "types/agent_kind.h"
#include "usage/claude.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using morvellan_test::test_dir;
using Json = nlohmann::json;

class UsageCommands : public ServerCommandsTest {
protected:
    void SetUp() override {
        fs::create_directories(config_);
        std::ofstream(config_ / ".credentials.json")
            << R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test-token","subscriptionType":"pro"}})";
        ServerCommandsTest::SetUp();
        // Claude's reader asks the stand-in; the others are the kinds' own.
        MV_ASSERT_OK(register_usage_commands(table_, [this](ms::types::UsageSnapshot empty) -> ms::usage::Reading {
            if (empty.kind != ms::types::AgentKind::Claude) return ms::usage::cache::read_kind(std::move(empty));
            return ms::usage::claude::fetch_usage(std::move(empty), service_, ms::usage::system_clocks(), plans_);
        }));
    }
    Answer usage(const std::string& args) { return call_awaited(table_, "get_usage", args, state_); }

    morvellan_test::NoProxies no_proxies_;
    fs::path config_ = test_dir() / "claude-config";
    morvellan_test::ScopedEnv config_env_{"CLAUDE_CONFIG_DIR", config_.string()};
    morvellan_test::TestCa certs_ = morvellan_test::TestCa::make(test_dir() / "tls");
    std::atomic<int> usage_requests_{0};
    morvellan_test::TlsServer account_{
        certs_, [this](httplib::Server& s, const std::atomic<bool>&) {
            s.Get("/api/oauth/usage", [this](const auto&, auto& r) {
                ++usage_requests_;
                r.set_content(R"({"five_hour":{"utilization":12.5,"resets_at":"2026-01-01T05:00:00.000Z"}})",
                              "application/json");
            });
            s.Get("/api/oauth/profile", [](const auto&, auto& r) {
                r.set_content(R"({"organization":{"organization_type":"claude_pro"}})", "application/json");
            });
        }};
    ms::usage::claude::Service service_{
        .base = account_.url(), .ca_file = certs_.ca_pem, .limit = std::chrono::seconds(10)};
    ms::usage::claude::ProfilePlans plans_;
};

TEST_F(UsageCommands, KindsWithoutPlanLimitsAnswerTheirTextsAsASnapshot) {
    const struct {
        const char* args;
        const char* answer;
    } rows[] = {
        {R"({"kind":"opencode","refresh":true})",
         R"({"kind":"opencode","plan":null,"windows":[],"error":"OpenCode has no plan limits to show","updatedAt":null,"retryAt":null})"},
        {R"({"kind":"api","refresh":false})",
         R"({"kind":"api","plan":null,"windows":[],"error":"API providers bill per token and have no plan limits to show","updatedAt":null,"retryAt":null})"},
    };
    for (const auto& row : rows) {
        const Answer a = usage(row.args);
        EXPECT_TRUE(a.resolved) << row.args;
        EXPECT_EQ(a.json, row.answer);
    }
    EXPECT_EQ(usage_requests_.load(), 0);
}

TEST_F(UsageCommands, TheFlagIsRequiredAndABooleanAndTheKindOneOfTheAgents) {
    const struct {
        const char* args;
        const char* error;
    } rows[] = {
        {R"({"kind":"claude"})",
         "invalid args `refresh` for command `get_usage`: command get_usage missing required key refresh"},
        {R"({"kind":"claude","refresh":"true"})",
         "invalid args `refresh` for command `get_usage`: invalid type: string \"true\", expected a boolean"},
        {R"({"kind":"cursor","refresh":true})", nullptr},
    };
    for (const auto& row : rows) {
        const Answer a = usage(row.args);
        EXPECT_FALSE(a.resolved) << row.args;
        if (row.error)
            EXPECT_EQ(rejection_text(a), row.error);
        else
            EXPECT_TRUE(rejection_text(a).starts_with("invalid args `kind` for command `get_usage`: ")) << a.json;
    }
    EXPECT_EQ(usage_requests_.load(), 0);
}

TEST_F(UsageCommands, ClaudeIsReadFromTheServiceOnceAndThenServedFromTheCache) {
    const Answer first = usage(R"({"kind":"claude","refresh":false})");
    ASSERT_TRUE(first.resolved) << first.json;
    const Json snapshot = Json::parse(first.json);
    EXPECT_EQ(snapshot["error"], nullptr) << first.json;
    EXPECT_EQ(snapshot["plan"], "pro");
    ASSERT_EQ(snapshot["windows"].size(), 1u) << first.json;
    EXPECT_EQ(snapshot["windows"][0]["label"], "Session (5h)");
    EXPECT_EQ(snapshot["windows"][0]["usedPercent"], 12.5);
    EXPECT_EQ(usage_requests_.load(), 1);

    // Cached: no flag, or a refresh within the first minute, reads nothing anew.
    EXPECT_EQ(usage(R"({"kind":"claude","refresh":false})").json, first.json);
    EXPECT_EQ(usage(R"({"kind":"claude","refresh":true})").json, first.json);
    EXPECT_EQ(usage_requests_.load(), 1);
}

TEST_F(UsageCommands, TwoCallsAtOnceForOneKindBothAnswerTheSameSnapshot) {
    Answer a, b;
    std::thread one([&] { a = usage(R"({"kind":"claude","refresh":true})"); });
    std::thread two([&] { b = usage(R"({"kind":"claude","refresh":true})"); });
    one.join();
    two.join();
    ASSERT_TRUE(a.resolved) << a.json;
    ASSERT_TRUE(b.resolved) << b.json;
    EXPECT_EQ(Json::parse(a.json)["windows"], Json::parse(b.json)["windows"]);
    EXPECT_GE(usage_requests_.load(), 1);
    EXPECT_LE(usage_requests_.load(), 2);
}

}  // namespace
}  // namespace morvellan::commands
