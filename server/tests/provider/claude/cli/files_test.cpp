#include "provider/claude/cli/files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "provider/claude/cli/catalog.h"
#include "provider/claude/cli/info.h"
#include "provider/probe/configured_paths.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::claude::cli {
namespace {

namespace fs = std::filesystem;
using morvellan_test::ScopedEnv;
using morvellan_test::write_file;

class ClaudeFiles : public ::testing::Test {
protected:
    fs::path dir = morvellan_test::test_dir();
    fs::path home = dir / "home";
    ScopedEnv no_config{"CLAUDE_CONFIG_DIR", std::nullopt};
    ScopedEnv no_model{"ANTHROPIC_MODEL", std::nullopt};
};

TEST_F(ClaudeFiles, ConfigurationFolderAndStateFile) {
    const fs::path passwd_home = ::getpwuid(::getuid())->pw_dir;
    struct Case {
        std::optional<std::string> config_dir, home;
        std::optional<fs::path> folder, state;
    } cases[] = {
        {(dir / "cfg").string(), home.string(), dir / "cfg", dir / "cfg/.claude.json"},
        {"", home.string(), home / ".claude", home / ".claude.json"},
        {std::nullopt, home.string(), home / ".claude", home / ".claude.json"},
        // No usable HOME: the passwd entry's home, never a folder relative to the current one.
        {"", std::nullopt, passwd_home / ".claude", passwd_home / ".claude.json"},
        {std::nullopt, "relative", passwd_home / ".claude", passwd_home / ".claude.json"},
    };
    for (const Case& c : cases) {
        ScopedEnv config("CLAUDE_CONFIG_DIR", c.config_dir);
        ScopedEnv home_var("HOME", c.home);
        EXPECT_EQ(config_dir(), c.folder) << c.config_dir.value_or("(unset)") << " " << c.home.value_or("(unset)");
        EXPECT_EQ(state_file(), c.state);
    }
}

TEST_F(ClaudeFiles, ConfiguredModel) {
    const fs::path settings = home / ".claude/settings.json";
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> file;
        std::optional<std::string> model;
    } cases[] = {
        {"opus", R"({"model": "sonnet"})", "opus"},
        {" opus ", std::nullopt, " opus "},
        {" \t", R"({"model": "sonnet"})", "sonnet"},
        {"", R"({"model": ""})", ""},
        {std::nullopt, R"({"model": 4})", std::nullopt},
        {std::nullopt, R"({"model": "a"} trailing)", std::nullopt},
        {std::nullopt, "{\"model\": \"\xFF\"}", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        fs::remove(settings);
        if (c.file) write_file(settings, *c.file);
        ScopedEnv model("ANTHROPIC_MODEL", c.variable);
        EXPECT_EQ(configured_model(), c.model) << c.variable.value_or("(unset)") << " " << c.file.value_or("(none)");
    }
}

TEST_F(ClaudeFiles, FeatureSummaries) {
    // A 41-byte JSON string text: the quotation mark and 39 letters, then one more and the closing mark.
    const std::string long_string = std::string(39, 'x') + "y";
    std::string sixty = "[";
    for (int i = 0; i < 60; ++i) sixty += (i ? ",0" : "0");
    sixty += "]";
    write_file(home / ".claude.json",
               R"({"cachedGrowthBookFeatures": {"zeta": false, "on": true, "text": ")" + long_string +
                   R"(", "list": )" + sixty +
                   R"(, "short": {"a": 1}, "wide": {"a": "0123456789", "b": "0123456789", "c": 3},)"
                   R"( "accented": "ééééééééééééééééééééééééééééééééééééééééé"})"
                   R"(})");
    const auto features = read_features();
    std::vector<std::string> seen;
    for (const auto& f : features) {
        seen.push_back(f.name + "=" + f.value + "=" + (f.enabled ? (*f.enabled ? "true" : "false") : "null"));
    }
    const std::vector<std::string> expected = {
        "accented=\"ééééééééééééééééééééééééééééééééééééééé\u2026=null",
        "list=[60 items]=null",
        "on=true=true",
        "short={\"a\":1}=null",
        "text=\"" + std::string(39, 'x') + "\u2026=null",
        "wide={3 keys}=null",
        "zeta=false=false",
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(ClaudeFiles, NoFeaturesFromABrokenStateFile) {
    for (const char* text : {"{", R"({"cachedGrowthBookFeatures": []})", "[]"}) {
        write_file(home / ".claude.json", text);
        EXPECT_TRUE(read_features().empty()) << text;
    }
}

class Catalog : public ClaudeFiles {
protected:
    void file(const std::string& name, const std::string& text) { write_file(folder / name, text); }
    static std::string catalog(const std::string& surface, const std::string& fetched, const std::string& models) {
        std::string text = "{";
        if (!fetched.empty()) text += R"("fetchedAt": )" + fetched + ",";
        text += R"("catalog": {"surface": ")" + surface + R"(")";
        if (!models.empty()) text += R"(, "config": {"models": [{"id": ")" + models + R"("}]})";
        return text + "}}";
    }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const auto& m : model_catalog()) out.push_back(m.id);
        return out;
    }
    fs::path folder = home / ".claude/cache/model-catalog";
};

TEST_F(Catalog, ChoiceOfFile) {
    EXPECT_TRUE(ids().empty());
    file("a.json", catalog("web", "999", "web-model"));
    EXPECT_EQ(ids(), std::vector<std::string>{"web-model"});
    // A "cc" file wins without any fetch time; among equal keys the later name in byte order.
    file("c.json", catalog("cc", "", "cc-c"));
    file("b.json", catalog("cc", "", "cc-b"));
    EXPECT_EQ(ids(), std::vector<std::string>{"cc-c"});
    file("B.json", catalog("cc", "7", "cc-newer"));
    EXPECT_EQ(ids(), std::vector<std::string>{"cc-newer"});
    // Unreadable entries are passed over: a folder, a link loop, a FIFO, bad JSON, bytes not UTF-8.
    fs::create_directories(folder / "z-folder");
    fs::create_symlink(folder / "z-loop", folder / "z-loop");
    ASSERT_EQ(::mkfifo((folder / "z-fifo").c_str(), 0600), 0);
    file("z-bad.json", "{");
    file("z-bytes.json", "{\"fetchedAt\": 99, \"catalog\": {\"surface\": \"cc\", \"x\": \"\xFF\"}}");
    EXPECT_EQ(ids(), std::vector<std::string>{"cc-newer"});
    // The chosen file without models gives none, though an older one has them.
    file("D.json", catalog("cc", "8", ""));
    EXPECT_TRUE(ids().empty());
}

TEST_F(Catalog, ModelEntries) {
    file("m.json", R"({"catalog": {"surface": "cc", "config": {"models": [
        {"id": "a", "name": "A", "runtime": {"max_input_tokens": 200000},
         "thinking": {"effort_options": [{"id": "low"}, {"label": "no id"}, {"id": "high"}]},
         "fast_mode": false, "section": "main"},
        {"id": "b", "name": 7, "runtime": {"max_input_tokens": -1}, "fast_mode": null, "section": "Main"},
        {"name": "no id"},
        {"id": "c", "fast_mode": {}, "section": 3}
    ]}}})");
    const std::vector<cli_info::ClaudeModel> expected = {
        {"a", "A", 200000, {"low", "high"}, true, false},
        {"b", "b", std::nullopt, {}, false, true},
        {"c", "c", std::nullopt, {}, true, false},
    };
    EXPECT_EQ(model_catalog(), expected);
    const auto options = model_options(expected);
    ASSERT_EQ(options.size(), 3U);
    EXPECT_EQ(options[1],
              (cli_info::ModelOption{"b", "b", std::nullopt, true, std::vector<std::string>{}, std::nullopt}));
    EXPECT_EQ(options[0].efforts, (std::vector<std::string>{"low", "high"}));
}

TEST_F(ClaudeFiles, SignInAnswers) {
    const fs::path script = dir / "bin/claude";
    probe::set_configured_paths({{types::AgentKind::Claude, script.string()}});
    const std::pair<const char*, std::pair<bool, const char*>> cases[] = {
        {R"(printf '{"loggedIn": true, "authMethod": "oauth_token"}')", {true, "Signed in with oauth_token"}},
        {R"(printf '\n {"loggedIn": true}\n'; exit 1)", {true, "Signed in with claude.ai"}},
        {R"(printf '{"loggedIn": "true"}')", {false, "Not signed in \u2014 run `claude` to log in"}},
        {R"(echo not json)", {false, "Not signed in \u2014 run `claude` to log in"}},
    };
    for (const auto& [body, expected] : cases) {
        morvellan_test::write_script(script, std::string("[ \"$1 $2\" = 'auth status' ] || exit 9\n") + body + "\n");
        probe::AgentStatus status;
        status.installed = true;
        sign_in_status(status);
        EXPECT_EQ(std::make_pair(status.signedIn, status.detail),
                  std::make_pair(expected.first, std::string(expected.second)))
            << body;
    }
    probe::set_configured_paths({});
    EXPECT_FALSE(claude_cli_info());
    EXPECT_EQ(claude_cli_info().error(), "Claude Code is not installed");
    EXPECT_EQ(claude_command_output(cli_info::CliCommand::Doctor).error(), "Claude Code is not installed");
}

}  // namespace
}  // namespace morvellan_server::provider::claude::cli
