#include "provider/cli_info/records.h"

#include <gtest/gtest.h>

#include "provider/cli_info/antigravity.h"
#include "provider/probe/agent_status.h"
#include "provider/probe/configured_paths.h"
#include "support/record_cases.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::cli_info {
namespace {

using morvellan_test::golden;

TEST(CliInfoRecords, GoldenTexts) {
    const ClaudeFeature flag{"flag", "true", true};
    EXPECT_TRUE(golden(flag, R"j({"name":"flag","value":"true","enabled":true})j"));
    const ClaudeFeature summary{"n", "[3 items]", std::nullopt};
    EXPECT_TRUE(golden(summary, R"j({"name":"n","value":"[3 items]","enabled":null})j"));
    const ClaudeModel legacy{"m", "M", std::nullopt, {}, false, true};
    EXPECT_TRUE(
        golden(legacy, R"j({"id":"m","name":"M","contextWindow":null,"efforts":[],"fastMode":false,"legacy":true})j"));
    const CodexFeature codex_flag{"f", "", true};
    EXPECT_TRUE(golden(codex_flag, R"j({"name":"f","stage":"","enabled":true})j"));
    const CodexModel hidden{"s", "S", 272000, {"low"}, {"fast (quick)"}, std::nullopt, false};
    EXPECT_TRUE(golden(hidden, R"j({"slug":"s","displayName":"S","contextWindow":272000,"efforts":["low"],)j"
                               R"j("speedTiers":["fast (quick)"],"multiAgent":null,"listed":false})j"));
    const ModelOption default_entry{std::nullopt, "Default", std::nullopt, false, std::nullopt, std::nullopt};
    EXPECT_TRUE(golden(default_entry, R"j({"id":null,"label":"Default","defaultModel":null,"isLegacy":false,)j"
                                      R"j("efforts":null,"contextWindow":null})j"));
    const ModelOption model{"a", "A", "x", true, std::vector<std::string>{}, 1};
    EXPECT_TRUE(
        golden(model, R"j({"id":"a","label":"A","defaultModel":"x","isLegacy":true,"efforts":[],"contextWindow":1})j"));
    const probe::AgentStatus status{types::AgentKind::OpenCode, true, std::nullopt, false, "d"};
    EXPECT_TRUE(
        golden(status, R"j({"kind":"opencode","installed":true,"version":null,"signedIn":false,"detail":"d"})j"));
}

TEST(CliInfoRecords, InfoTextsOfBothCliKinds) {
    const ClaudeCliInfo claude{"/bin/claude",
                               "2.1.358 (Claude Code)",
                               {{"f", "1", std::nullopt}},
                               {{"m", "M", 200000, {"high"}, true, false}}};
    EXPECT_EQ(
        serialize_claude_info(claude),
        R"j({"path":"/bin/claude","version":"2.1.358 (Claude Code)",)j"
        R"j("features":[{"name":"f","value":"1","enabled":null}],)j"
        R"j("models":[{"id":"m","name":"M","contextWindow":200000,"efforts":["high"],"fastMode":true,"legacy":false}]})j");
    const CodexCliInfo codex{"/c", "unknown", {}, {}};
    EXPECT_EQ(serialize_codex_info(codex), R"j({"path":"/c","version":"unknown","features":[],"models":[]})j");
}

TEST(AntigravityModels, LinesWithATab) {
    const auto options = parse_antigravity_models("m1\tModel One\n\nno tab here\n  m2 \t Two\tTabs \r\n");
    ASSERT_EQ(options.size(), 2U);
    EXPECT_EQ(options[0], (ModelOption{"m1", "Model One", std::nullopt, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(options[1].id, "m2");
    EXPECT_EQ(options[1].label, "Two\tTabs");
}

TEST(AntigravityModels, FromTheCliOrEmpty) {
    const auto script = morvellan_test::test_dir() / "bin/agy";
    probe::set_configured_paths({{types::AgentKind::Antigravity, script.string()}});
    morvellan_test::write_script(script, "[ \"$1\" = models ] || exit 1\nprintf 'm1\\tModel One\\n\\n'\n");
    EXPECT_EQ(antigravity_models().size(), 1U);
    morvellan_test::write_script(script, "printf 'm1\\tModel One\\n'; exit 1\n");
    EXPECT_TRUE(antigravity_models().empty());
    probe::set_configured_paths({});
}

}  // namespace
}  // namespace morvellan_server::provider::cli_info
