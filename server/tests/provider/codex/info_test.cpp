#include "provider/codex/info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/cli_info/captured.h"
#include "provider/codex/cli_output.h"
#include "provider/codex/codex.h"
#include "provider/codex/real_codex.h"
#include "provider/probe/configured_paths.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::codex {
namespace {

namespace fs = std::filesystem;
using cli_info::CliCommand;
using cli_info::CodexFeature;
using cli_info::CodexModel;

TEST(CodexCliOutput, FeatureLines) {
    struct Case {
        std::string line;
        std::optional<CodexFeature> expected;
    };
    const std::vector<Case> cases = {
        {"agent_message_board                      under development  false",
         CodexFeature{"agent_message_board", "under development", false}},
        {"api_key_model_discovery  stable  true", CodexFeature{"api_key_model_discovery", "stable", true}},
        {"shell_tool false", CodexFeature{"shell_tool", "", false}},
        {"\tlead  a \u3000 b\u00a0c   true  ", CodexFeature{"lead", "a b c", true}},
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"Name  Stage  true", std::nullopt},
        {"NAME stage false", std::nullopt},
        {"name false", std::nullopt},
        {"names stable true", CodexFeature{"names", "stable", true}},
        {"Usage: codex features list true", std::nullopt},
        {"Usage true", std::nullopt},
        {"Usag true", CodexFeature{"Usag", "", true}},
        {"usage: x true", CodexFeature{"usage:", "x", true}},
        {"flag stable True", std::nullopt},
        {"flag stable yes", std::nullopt},
        {"flag", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(feature_from_line(c.line), c.expected) << c.line;
}

TEST(CodexCliOutput, FeaturesAreSortedByNameKeepingEqualNamesInOrder) {
    const auto features = features_from_output(
        "zeta stable true\r\nName Stage Enabled\n\nalpha beta false\nZed x true\nalpha stable true\n"
        "\xc3\xa9t\xc3\xa9 stable false\nbad line");
    EXPECT_EQ(features, (std::vector<CodexFeature>{{"Zed", "x", true},
                                                   {"alpha", "beta", false},
                                                   {"alpha", "stable", true},
                                                   {"zeta", "stable", true},
                                                   {"\xc3\xa9t\xc3\xa9", "stable", false}}));
    EXPECT_TRUE(features_from_output("").empty());
}

TEST(CodexCliOutput, FirstLine) {
    EXPECT_EQ(first_line("codex-cli 0.177.3\r\nsecond\n"), "codex-cli 0.177.3");
    EXPECT_EQ(first_line("  only one  "), "only one");
    EXPECT_EQ(first_line("\n\n"), "");
    EXPECT_EQ(first_line(""), "");
}

TEST(CodexCliOutput, ModelEntries) {
    const auto read = [](const char* text) { return model_from_json(*json::parse(text)); };
    EXPECT_EQ(read(R"({"slug":"s"})"), (CodexModel{.slug = "s", .displayName = "s"}));
    EXPECT_EQ(read(R"({"slug":"s","display_name":"S","context_window":272000,
        "supported_reasoning_levels":[{"effort":"low"},{"effort":3},{"x":"y"},"high",{"effort":"high"}],
        "service_tiers":[{"name":"Fast","description":"2x speed"},{"name":"Flex","description":null},
                         {"name":"NoDescription"},{"description":"no name"},{"name":"N","description":7}],
        "multi_agent_version":"v2","visibility":"hide"})"),
              (CodexModel{.slug = "s",
                          .displayName = "S",
                          .contextWindow = 272000,
                          .efforts = {"low", "high"},
                          .speedTiers = {"Fast (2x speed)", "Flex ()", "N ()"},
                          .multiAgent = "v2",
                          .listed = false}));
    EXPECT_EQ(read(R"({"slug":7})"), std::nullopt);
    EXPECT_EQ(read(R"("s")"), std::nullopt);
    EXPECT_EQ(read(R"({"display_name":"S"})"), std::nullopt);
    // Odd members read as absent, one by one.
    struct Case {
        const char* text;
        std::optional<std::uint64_t> window;
        bool listed;
    };
    for (const Case& c :
         std::vector<Case>{{R"({"slug":"s","context_window":-1})", std::nullopt, true},
                           {R"({"slug":"s","context_window":1.5})", std::nullopt, true},
                           {R"({"slug":"s","context_window":"5"})", std::nullopt, true},
                           {R"({"slug":"s","context_window":0})", 0, true},
                           {R"({"slug":"s","context_window":18446744073709551615})", 18446744073709551615u, true},
                           {R"({"slug":"s","visibility":"Hide"})", std::nullopt, true},
                           {R"({"slug":"s","visibility":"list"})", std::nullopt, true},
                           {R"({"slug":"s","visibility":false})", std::nullopt, true},
                           {R"({"slug":"s","visibility":"hide"})", std::nullopt, false}}) {
        auto model = read(c.text);
        ASSERT_TRUE(model) << c.text;
        EXPECT_EQ(model->contextWindow, c.window) << c.text;
        EXPECT_EQ(model->listed, c.listed) << c.text;
    }
    auto odd = read(R"({"slug":"s","display_name":1,"supported_reasoning_levels":{"effort":"low"},
        "service_tiers":"Fast","multi_agent_version":2})");
    EXPECT_EQ(odd, (CodexModel{.slug = "s", .displayName = "s"}));
}

TEST(CodexCliOutput, DebugModelsDocument) {
    EXPECT_EQ(parse_debug_models(R"({"models":[{"slug":"a"},{"display_name":"no slug"},{"slug":"b"}]})"
                                 "\n  "),
              (std::vector<CodexModel>{{.slug = "a", .displayName = "a"}, {.slug = "b", .displayName = "b"}}));
    for (const char* text :
         {"WARNING: proceeding\n{\"models\":[{\"slug\":\"a\"}]}", "{\"models\":[{\"slug\":\"a\"}]} trailing",
          "{\"models\":{\"slug\":\"a\"}}", "{\"data\":[{\"slug\":\"a\"}]}", "[{\"slug\":\"a\"}]", "",
          "{\"models\":[{\"slug\":\"a\"}]"}) {
        EXPECT_TRUE(parse_debug_models(text).empty()) << text;
    }
}

class CodexInfoMissing : public ::testing::Test {
protected:
    void TearDown() override { probe::set_configured_paths({}); }
};

TEST_F(CodexInfoMissing, NoExecutableAnswersNotInstalled) {
    probe::set_configured_paths({{types::AgentKind::Codex, (morvellan_test::test_dir() / "missing/codex").string()}});
    auto info = codex_info();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "The Codex CLI is not installed");
    for (CliCommand command : {CliCommand::Doctor, CliCommand::McpList, CliCommand::PluginList}) {
        auto text = codex_command(command);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "The Codex CLI is not installed");
    }
    EXPECT_TRUE(debug_models().empty());
}

// A stand-in for what the real CLI never prints: a failing version, a version of two lines, and
// one that is only line breaks.
TEST_F(CodexInfoMissing, VersionOutputsTheCliCannotBeMadeToPrint) {
    const fs::path script = morvellan_test::test_dir() / "bin/codex";
    probe::set_configured_paths({{types::AgentKind::Codex, script.string()}});
    struct Case {
        std::string body;
        std::string version;
    };
    for (const Case& c : std::vector<Case>{{"exit 3\n", "unknown"},
                                           {"printf 'codex-cli 9.9\\r\\nbuilt today\\n'\n", "codex-cli 9.9"},
                                           {"printf '\\n\\n'\n", ""},
                                           {"echo 'broken install' >&2; exit 1\n", "broken install"}}) {
        morvellan_test::write_script(script, c.body);
        EXPECT_EQ(cli_version(), c.version) << c.body;
        auto info = codex_info();
        ASSERT_TRUE(info) << c.body;
        EXPECT_EQ(info->path, script.string());
        EXPECT_EQ(info->version, c.version);
        EXPECT_TRUE(info->features.empty());
        EXPECT_TRUE(info->models.empty());
    }
}

class CodexInfoReal : public morvellan_test::RealCodexTest {};

TEST_F(CodexInfoReal, VersionFeaturesAndEveryModel) {
    MV_ASSERT_OK_AND_ASSIGN(auto info, codex_info());
    EXPECT_EQ(info.path, codex.string());
    EXPECT_EQ(info.version, "codex-cli 0.177.3");
    ASSERT_GT(info.features.size(), 100u);
    EXPECT_TRUE(std::is_sorted(info.features.begin(), info.features.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    EXPECT_NE(std::find(info.features.begin(), info.features.end(),
                        CodexFeature{"agent_message_board", "under development", false}),
              info.features.end());
    ASSERT_EQ(info.models.size(), 15u);
    EXPECT_EQ(std::count_if(info.models.begin(), info.models.end(), [](const auto& m) { return !m.listed; }), 3);
    EXPECT_EQ(info.models[0], (CodexModel{.slug = "gpt-6.3-astra",
                                          .displayName = "GPT-6.3-Astra",
                                          .contextWindow = 272000,
                                          .efforts = {"low", "medium", "high", "xhigh", "max", "ultra", "persistent"},
                                          .speedTiers = {"Fast (2x speed, increased usage)"},
                                          .multiAgent = "v2",
                                          .listed = true}));
    // The picker's list leaves the hidden ones out; debug_models itself keeps them.
    EXPECT_EQ(debug_models(), info.models);
    EXPECT_EQ(input::visible_models(info.models).size(), 12u);
    // About a megabyte: far past what a diagnostic command shows.
    MV_ASSERT_OK_AND_ASSIGN(auto raw, run_codex({"debug", "models"}));
    EXPECT_GT(raw.size(), cli_info::kShownBytes);
    EXPECT_EQ(parse_debug_models(raw), info.models);
}

TEST_F(CodexInfoReal, DiagnosticCommands) {
    MV_ASSERT_OK_AND_ASSIGN(auto doctor, codex_command(CliCommand::Doctor));
    EXPECT_NE(doctor.find("Codex Doctor v0.177.3"), std::string::npos) << doctor;
    MV_ASSERT_OK_AND_ASSIGN(auto mcp, codex_command(CliCommand::McpList));
    EXPECT_NE(mcp.find("No MCP servers configured yet"), std::string::npos) << mcp;
    MV_ASSERT_OK_AND_ASSIGN(auto plugins, codex_command(CliCommand::PluginList));
    EXPECT_NE(plugins.find("No marketplace plugins found"), std::string::npos) << plugins;
}

}  // namespace
}  // namespace morvellan_server::provider::codex
