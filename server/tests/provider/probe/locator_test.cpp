#include "provider/probe/locator.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "provider/opencode/version.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::probe {
namespace {

namespace fs = std::filesystem;
using morvellan_test::write_file;
using morvellan_test::write_script;
using types::AgentKind;

std::optional<std::string> env_of(const system::process::Command& command, std::string_view name) {
    std::optional<std::string> value;
    for (const auto& change : command.env) {
        if (change.name == name) value = change.value;
    }
    return value;
}

class Locator : public ::testing::Test {
protected:
    void TearDown() override {
        set_configured_paths({});
        opencode::set_cli_version(1);
    }
    fs::path dir = morvellan_test::test_dir();
    fs::path home = dir / "home";
};

TEST_F(Locator, ConfiguredPathDecidesAlone) {
    // Found by the search in the home folder's tool folder unless a configured path says otherwise.
    write_script(home / ".local/bin/claude", "");
    write_script(dir / "chosen/claude", "");
    fs::create_directories(dir / "folder");
    struct Case {
        std::string configured;
        std::optional<fs::path> found;
    } cases[] = {
        {"  " + (dir / "chosen/claude").string() + "\t", dir / "chosen/claude"},
        {"   ", home / ".local/bin/claude"},
        {(dir / "folder").string(), std::nullopt},
        {(dir / "missing/claude").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        set_configured_paths({{AgentKind::Claude, c.configured}});
        EXPECT_EQ(claude_path(), c.found) << "configured '" << c.configured << "'";
    }
    EXPECT_EQ(codex_path(), std::nullopt);
}

TEST_F(Locator, PathFirstThenFallbackFoldersInOrder) {
    const fs::path nvm = home / ".nvm/versions/node";
    for (const fs::path& folder :
         {dir / "bin", home / ".local/bin", home / ".bun/bin", nvm / "v20.1.0/bin", nvm / "v18.2.0/bin"}) {
        write_script(folder / "morvellan-cli", "");
    }
    // Not executable, or not a file: passed over.
    write_file(home / ".cargo/bin/morvellan-cli", "");
    fs::create_directories(home / ".local/bin/other-cli");
    write_script(home / ".bun/bin/other-cli", "");

    SearchPlaces places{(dir / "bin").string(), home};
    EXPECT_EQ(find_executable("morvellan-cli", places), dir / "bin/morvellan-cli");
    places.path_list = "/nonexistent";
    EXPECT_EQ(find_executable("morvellan-cli", places), home / ".local/bin/morvellan-cli");
    EXPECT_EQ(find_executable("other-cli", places), home / ".bun/bin/other-cli");
    fs::remove(home / ".local/bin/morvellan-cli");
    fs::remove(home / ".bun/bin/morvellan-cli");
    EXPECT_EQ(find_executable("morvellan-cli", places), nvm / "v18.2.0/bin/morvellan-cli");

    const auto folders = fallback_folders(home);
    const std::vector<fs::path> expected = {home / ".local/bin", home / ".cargo/bin", home / ".bun/bin",
                                            "/usr/local/bin",    "/opt/homebrew/bin", nvm / "v18.2.0/bin",
                                            nvm / "v20.1.0/bin"};
    EXPECT_EQ(folders, expected);
    EXPECT_EQ(fallback_folders(std::nullopt), (std::vector<fs::path>{"/usr/local/bin", "/opt/homebrew/bin"}));
}

TEST_F(Locator, LinksAndLinkLoopsOnThePath) {
    // npm's bin entries are links to the real executable; a PATH entry may be a link loop.
    write_script(dir / "pkg/cli.exe", "");
    fs::create_directories(dir / "bin");
    fs::create_symlink(dir / "pkg/cli.exe", dir / "bin/morvellan-cli");
    fs::create_symlink(dir / "loop", dir / "loop");
    fs::create_symlink(dir / "self", dir / "bin/self");
    SearchPlaces places{(dir / "loop").string() + ":" + (dir / "bin").string(), std::nullopt};
    EXPECT_EQ(find_executable("morvellan-cli", places), dir / "bin/morvellan-cli");
    EXPECT_EQ(find_executable("self", places), std::nullopt);
}

TEST_F(Locator, OpenCodeHasOneMorePlace) {
    write_script(home / ".opencode/bin/opencode", "");
    EXPECT_EQ(opencode_path({"/nonexistent", home}), home / ".opencode/bin/opencode");
    EXPECT_EQ(opencode_path({"/nonexistent", std::nullopt}), std::nullopt);
}

TEST_F(Locator, NoHomeMeansNoRelativeFolders) {
    const fs::path planted = dir / "work/.local/bin/claude";
    write_script(planted, "");
    morvellan_test::ScopedCwd cwd(dir / "work");
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        morvellan_test::ScopedEnv no_home("HOME", value);
        const auto found = find_executable("claude");
        EXPECT_NE(found, planted);
        EXPECT_NE(found, fs::path(".local/bin/claude"));
        if (found) {
            EXPECT_TRUE(found->is_absolute()) << *found;
        }
    }
}

TEST_F(Locator, CliCommandPutsTheFolderFirstOnPath) {
    write_script(dir / "tools/claude", "");
    set_configured_paths({{AgentKind::Claude, (dir / "tools/claude").string()}});
    MV_ASSERT_OK_AND_ASSIGN(auto command, cli_command(AgentKind::Claude));
    EXPECT_EQ(command.program, (dir / "tools/claude").string());
    const auto path = env_of(command, "PATH");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->substr(0, (dir / "tools").string().size() + 1), (dir / "tools").string() + ":");

    const std::pair<AgentKind, const char*> missing[] = {
        {AgentKind::Claude, "Claude Code is not installed"},
        {AgentKind::Codex, "Codex is not installed"},
        {AgentKind::Antigravity, "Antigravity CLI is not installed"},
        {AgentKind::OpenCode, "OpenCode CLI is not installed"},
    };
    for (const auto& [kind, text] : missing) {
        set_configured_paths({{kind, (dir / "missing").string()}});
        auto result = cli_command(kind);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), text);
    }
}

TEST_F(Locator, BridgeKindsRunThisProgram) {
    // This process's link, which names the running program even when its file is gone.
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
    EXPECT_EQ(own_program_link(), self);
    MV_ASSERT_OK_AND_ASSIGN(auto api, agent_command(AgentKind::Api));
    EXPECT_EQ(api.program, self);
    ASSERT_FALSE(api.env.empty());
    EXPECT_EQ(api.env.back(), (system::process::EnvChange{"MORVELLAN_LOGIN_ENV", "1"}));

    set_configured_paths({{AgentKind::OpenCode, (dir / "missing").string()}});
    EXPECT_FALSE(agent_command(AgentKind::OpenCode));
    opencode::set_cli_version(2);
    MV_ASSERT_OK_AND_ASSIGN(auto bridge, agent_command(AgentKind::OpenCode));
    EXPECT_EQ(bridge.program, self);
}

TEST_F(Locator, TheHelperBesideTheExecutableIsNamedAndRunsAsItWasWhenPinned) {
    const fs::path exe = dir / "bin" / "morvellan";
    const fs::path helper = dir / "bin" / kHelperName;
    write_script(exe, "");
    EXPECT_EQ(helper_for(exe), exe);
    fs::create_directories(helper);
    EXPECT_EQ(helper_for(exe), exe) << "a folder of that name";
    fs::remove(helper);
    write_file(helper, "echo not executable\n");
    EXPECT_EQ(helper_for(exe), exe) << "a file that cannot run";
    fs::remove(helper);
    write_script(helper, "echo one\n");
    EXPECT_EQ(helper_for(exe), helper);

    // A new version put in the helper's place on disk: the pinned link still runs the old one.
    const auto link = pinned_link(helper);
    ASSERT_TRUE(link);
    write_script(dir / "bin" / "next", "echo two\n");
    fs::rename(dir / "bin" / "next", helper);
    FILE* out = ::popen(link->c_str(), "r");
    ASSERT_NE(out, nullptr);
    char text[16] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, out);
    ::pclose(out);
    EXPECT_EQ(std::string(text, n), "one\n");
    EXPECT_FALSE(pinned_link(dir / "missing"));
}

// The helper hands a bridge flag on by name, so a bridge child pins the bridge executable itself.
TEST_F(Locator, ABridgeChildRunsTheBridgeExecutableNotTheHelper) {
    const fs::path exe = dir / "bin" / "morvellan";
    write_script(exe, "");
    write_script(dir / "bin" / kHelperName, "");
    EXPECT_EQ(bridge_for(exe), exe);
    write_script(dir / "bin" / kBridgeName, "");
    EXPECT_EQ(bridge_for(exe), dir / "bin" / kBridgeName);
}

TEST_F(Locator, ProgramCommandFallsBackToTheName) {
    EXPECT_EQ(fs::path(program_command("sh").program).filename(), "sh");
    EXPECT_TRUE(fs::path(program_command("sh").program).is_absolute());
    EXPECT_EQ(program_command("morvellan-no-such-program").program, "morvellan-no-such-program");
}

}  // namespace
}  // namespace morvellan_server::provider::probe
