#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "provider/probe/configured_paths.h"
#include "support/log_capture.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "threads/title/generate.h"

namespace morvellan_server::threads::title {
namespace {

namespace fs = std::filesystem;
using morvellan_test::LogCapture;
using morvellan_test::ModelStandin;
using morvellan_test::ScopedEnv;
using types::AgentKind;

// The pinned Claude Code takes the title call's arguments as they are and asks the model named.
TEST(TitleRealClaude, TakesTheArgumentsAndAsksHaiku) {
    MV_REQUIRE_PEER(claude, "claude");
    ModelStandin model;
    const fs::path tmp = morvellan_test::test_dir() / "tmp";
    fs::create_directories(tmp);
    ScopedEnv tmpdir("TMPDIR", tmp.string());
    ScopedEnv base("ANTHROPIC_BASE_URL", model.base_url());
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-stand-in");
    ScopedEnv quiet("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    ScopedEnv config("CLAUDE_CONFIG_DIR", std::nullopt);
    provider::probe::set_configured_paths({{AgentKind::Claude, claude.string()}});
    LogCapture log;
    const std::string message = "TITLE: \"Parser drops the last line.\"\nwhy does it drop the last line?";
    EXPECT_EQ(generate_title(message, AgentKind::Claude, "opus"), "Parser drops the last line");
    provider::probe::set_configured_paths({});
    EXPECT_EQ(log.text().find("title generation failed"), std::string::npos) << log.text();
    const auto seen = model.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].model.find("haiku"), std::string::npos) << seen[0].model;
    EXPECT_NE(seen[0].user_text.find(cli_prompt(message)), std::string::npos) << seen[0].user_text;
    EXPECT_TRUE(fs::is_empty(fs::path(std::getenv("XDG_CACHE_HOME")) / "morvellan"));
}

}  // namespace
}  // namespace morvellan_server::threads::title
