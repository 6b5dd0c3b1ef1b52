#include "provider/probe/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "provider/api/turn/turn.h"
#include "provider/probe/configured_paths.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::probe {
namespace {

namespace fs = std::filesystem;
using cli_info::ModelOption;
using morvellan_test::ScopedEnv;
using types::AgentKind;

class Status : public ::testing::Test {
protected:
    void TearDown() override { set_configured_paths({}); }
    fs::path dir = morvellan_test::test_dir();
    // Nothing found on PATH or in the fallback folders but what a test puts there.
    ScopedEnv path{"PATH", (morvellan_test::test_dir() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(Status, RealClaudeSignedInWithAKey) {
    MV_REQUIRE_PEER(installed, "claude");
    (void)installed;
    fs::create_directories(dir / "tmp");
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-test-key");
    ScopedEnv no_config("CLAUDE_CONFIG_DIR", std::nullopt);
    const fs::path bin = fs::path(std::getenv("MORVELLAN_PEERS_DIR")) / "node_modules/.bin/claude";
    set_configured_paths({{AgentKind::Claude, bin.string()}});
    EXPECT_EQ(detect_agent(AgentKind::Claude), (AgentStatus{.kind = AgentKind::Claude,
                                                            .installed = true,
                                                            .version = "2.1.358",
                                                            .signedIn = true,
                                                            .detail = "Signed in with api_key"}));
}

TEST_F(Status, StandInClis) {
    morvellan_test::StandInInit init;
    // On PATH, "--version" exits with 1: not installed.
    morvellan_test::write_script(dir / "bin/agy", "echo 1.0; exit 1\n");
    EXPECT_EQ(detect_agent(AgentKind::Antigravity), AgentStatus{.kind = AgentKind::Antigravity});
    // Runs: installed, and the kind's own sign-in answer.
    morvellan_test::write_script(dir / "bin/agy", "echo 'agy v0.9.1'\n");
    EXPECT_EQ(detect_agent(AgentKind::Antigravity),
              (AgentStatus{.kind = AgentKind::Antigravity,
                           .installed = true,
                           .version = "0.9.1",
                           .signedIn = true,
                           .detail = "Using the Antigravity CLI — run `agy` once to sign in"}));
    morvellan_test::write_script(dir / "bin/opencode", "echo 1.19.5\n");
    EXPECT_EQ(detect_agent(AgentKind::OpenCode),
              (AgentStatus{.kind = AgentKind::OpenCode,
                           .installed = true,
                           .version = "1.19.5",
                           .signedIn = true,
                           .detail = "Using the OpenCode CLI — run `opencode auth login` to add providers"}));
    morvellan_test::write_script(dir / "bin/codex", "echo codex-cli 0.177.3\n");
    EXPECT_EQ(detect_agent(AgentKind::Codex), (AgentStatus{.kind = AgentKind::Codex,
                                                           .installed = true,
                                                           .version = "0.177.3",
                                                           .detail = "Not signed in — run `codex login`"}));
}

TEST_F(Status, ConfiguredPaths) {
    const fs::path missing = dir / "no such" / "agy";
    set_configured_paths({{AgentKind::Antigravity, missing.string()}});
    EXPECT_EQ(detect_agent(AgentKind::Antigravity).detail, "No file at " + missing.string());
    // There but not runnable: no execute bit.
    const fs::path plain = dir / "agy-plain";
    morvellan_test::write_file(plain, "#!/bin/sh\necho 1.0\n");
    set_configured_paths({{AgentKind::Antigravity, plain.string()}});
    auto status = detect_agent(AgentKind::Antigravity);
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.detail, "Could not run " + plain.string());
    // A relative configured path is shown as the absolute path it names.
    morvellan_test::ScopedCwd cwd(dir);
    set_configured_paths({{AgentKind::Antigravity, "agy-plain"}});
    EXPECT_EQ(detect_agent(AgentKind::Antigravity).detail, "Could not run " + plain.string());
}

TEST_F(Status, ApiProviders) {
    const auto provider = [](bool enabled) {
        api::config::ApiProvider p;
        p.enabled = enabled;
        return p;
    };
    struct Case {
        std::vector<api::config::ApiProvider> providers;
        bool on;
        std::string detail;
    };
    const Case cases[] = {
        {{}, false, "Add a provider in Settings → API Providers"},
        {{provider(false), provider(false)}, false, "Every API provider is turned off"},
        {{provider(false), provider(true)}, true, "1 provider"},
        {{provider(true)}, true, "1 provider"},
        {{provider(true), provider(true), provider(false)}, true, "2 providers"},
    };
    for (const auto& c : cases) {
        AgentStatus status{.kind = AgentKind::Api};
        api::turn::probe_providers(c.providers, status);
        EXPECT_EQ(status,
                  (AgentStatus{.kind = AgentKind::Api, .installed = c.on, .signedIn = c.on, .detail = c.detail}));
    }
    // Nothing runs for api; with no providers read yet, the first case.
    EXPECT_EQ(detect_agent(AgentKind::Api),
              (AgentStatus{.kind = AgentKind::Api, .detail = "Add a provider in Settings → API Providers"}));
}

TEST(StatusJson, Golden) {
    EXPECT_EQ(status_json(AgentStatus{.kind = AgentKind::Antigravity}),
              R"({"kind":"antigravity","installed":false,"version":null,"signedIn":false,"detail":"Not installed"})");
    EXPECT_EQ(
        status_json(AgentStatus{.kind = AgentKind::Claude,
                                .installed = true,
                                .version = "2.1.358",
                                .signedIn = true,
                                .detail = "Signed in with \"api_key\""}),
        R"({"kind":"claude","installed":true,"version":"2.1.358","signedIn":true,"detail":"Signed in with \"api_key\""})");
}

TEST(ModelsFor, DefaultFirst) {
    const std::vector<ModelOption> options = {
        {.id = "a", .label = "A", .contextWindow = 100},
        {.id = "b", .label = "B", .contextWindow = 200},
        {.id = "b", .label = "B again", .contextWindow = 300},
    };
    struct Case {
        std::optional<std::string> model;
        std::optional<std::string> expected_default;
        std::optional<std::uint64_t> window;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"  ", std::nullopt, std::nullopt},
        {"b", "b", 200},
        {" b ", " b ", std::nullopt},
        {"c", "c", std::nullopt},
    };
    for (const auto& c : cases) {
        auto list = with_default(c.model, options);
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[0],
                  (ModelOption{.label = "Default", .defaultModel = c.expected_default, .contextWindow = c.window}));
        EXPECT_EQ(std::vector<ModelOption>(list.begin() + 1, list.end()), options);
    }
}

TEST_F(Status, ModelListsNeverEmpty) {
    morvellan_test::StandInInit init;
    // The Antigravity CLI's own list, behind a Default without model or window.
    morvellan_test::write_script(dir / "bin/agy", "[ \"$1\" = models ] && printf 'm1\\tModel One\\n'\n");
    auto list = models_for(AgentKind::Antigravity);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (ModelOption{.label = "Default"}));
    EXPECT_EQ(list[1], (ModelOption{.id = "m1", .label = "Model One"}));
    for (AgentKind kind : {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode, AgentKind::Api}) {
        list = models_for(kind);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0].label, "Default");
        EXPECT_EQ(list[0].id, std::nullopt);
    }
}

}  // namespace
}  // namespace morvellan_server::provider::probe
