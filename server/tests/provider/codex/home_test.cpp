#include "provider/codex/home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/codex/real_codex.h"
#include "provider/probe/configured_paths.h"
#include "support/deep_toml.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::codex {
namespace {

namespace fs = std::filesystem;
using morvellan_test::ScopedCwd;
using morvellan_test::ScopedEnv;

constexpr const char* kSignedOut = "Not signed in \u2014 run `codex login`";

fs::path passwd_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

class CodexHome : public ::testing::Test {
protected:
    fs::path dir = morvellan_test::test_dir();
    fs::path home = fs::path(std::getenv("HOME"));
};

TEST_F(CodexHome, FromTheVariableOrTheUsersHome) {
    fs::create_directories(dir / "real-home");
    fs::create_symlink(dir / "real-home", dir / "linked-home");
    struct Case {
        std::optional<std::string> codex_home;
        std::optional<std::string> home;
        std::optional<fs::path> expected;
    };
    const std::vector<Case> cases = {
        {(dir / "ch").string(), home.string(), dir / "ch"},
        // A link stays as it is: the CLI reads through it.
        {(dir / "linked-home").string(), home.string(), dir / "linked-home"},
        // Empty counts as unset, as the CLI counts it.
        {"", home.string(), home / ".codex"},
        {std::nullopt, home.string(), home / ".codex"},
        // Never relative to the current folder.
        {"relative/codex", home.string(), std::nullopt},
        {std::nullopt, "relative-home", passwd_home() / ".codex"},
        {std::nullopt, std::nullopt, passwd_home() / ".codex"},
        {"", std::nullopt, passwd_home() / ".codex"},
    };
    for (const auto& c : cases) {
        ScopedEnv codex_home_env("CODEX_HOME", c.codex_home);
        ScopedEnv home_env("HOME", c.home);
        EXPECT_EQ(codex_home(), c.expected) << c.codex_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

class CodexConfiguredModel : public CodexHome {
protected:
    fs::path codex = dir / "codex-home";
    ScopedEnv codex_home_env{"CODEX_HOME", codex.string()};
    void config(const std::string& text) { morvellan_test::write_file(codex / "config.toml", text); }
};

TEST_F(CodexConfiguredModel, TheActiveProfilesModelElseTheTopLevelOne) {
    struct Case {
        std::string toml;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"profile = \"fast\"\nmodel = \"m0\"\n[profiles.fast]\nmodel = \"m1\"\n", "m1"},
        {"profile = \"fast\"\nmodel = \"m0\"\n[profiles.slow]\nmodel = \"m1\"\n", "m0"},
        {"profile = \"fast\"\nmodel = \"m0\"\n[profiles.fast]\neffort = \"high\"\n", "m0"},
        // The profile's model is not a string: none, and no fall back to the top level.
        {"profile = \"fast\"\nmodel = \"m0\"\n[profiles.fast]\nmodel = 3\n", std::nullopt},
        {"profile = 3\nmodel = \"m0\"\n[profiles.fast]\nmodel = \"m1\"\n", "m0"},
        {"profile = \"fast\"\nprofiles = \"fast\"\nmodel = \"m0\"\n", "m0"},
        {"model = \"m0\"\n[profiles.fast]\nmodel = \"m1\"\n", "m0"},
        // Exactly as written.
        {"model = \"\"\n", ""},
        {"model = \"  gpt 5 \"\n", "  gpt 5 "},
        {"model = \"gpt-5 \u00e9\"\n", "gpt-5 \u00e9"},
        {"model = 5\n", std::nullopt},
        {"approval_policy = \"never\"\n", std::nullopt},
        {"", std::nullopt},
        {"model = \"m0\"\nmodel = \"m1\"\n", std::nullopt},
        {"model = \"m0\n", std::nullopt},
        {"[profiles\nmodel = \"m0\"\n", std::nullopt},
        // Not UTF-8, in a comment or in the value.
        {"# caf\xe9\nmodel = \"m0\"\n", std::nullopt},
        {"model = \"m\xff\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        config(c.toml);
        EXPECT_EQ(configured_model(), c.expected) << c.toml;
    }
}

TEST_F(CodexConfiguredModel, NoFileOrNoHomeGivesNone) {
    EXPECT_EQ(configured_model(), std::nullopt);
    // A plain file where the home folder should be.
    morvellan_test::write_file(codex, "model = \"m0\"\n");
    EXPECT_EQ(configured_model(), std::nullopt);
    fs::remove(codex);
    fs::create_directories(codex);
    fs::create_symlink(dir / "nowhere.toml", codex / "config.toml");
    EXPECT_EQ(configured_model(), std::nullopt);
    fs::create_directories(codex / "folder");
    fs::remove(codex / "config.toml");
    fs::create_symlink(codex / "folder", codex / "config.toml");
    EXPECT_EQ(configured_model(), std::nullopt);
}

TEST_F(CodexConfiguredModel, ReadsThroughLinksToTheHomeAndTheFile) {
    morvellan_test::write_file(dir / "elsewhere/config.toml", "model = \"linked\"\n");
    fs::create_symlink(dir / "elsewhere/config.toml", dir / "config-link.toml");
    fs::create_directories(codex);
    fs::create_symlink(dir / "config-link.toml", codex / "config.toml");
    EXPECT_EQ(configured_model(), "linked");
    ScopedEnv linked_home("CODEX_HOME", (dir / "home-link").string());
    fs::create_symlink(dir / "elsewhere", dir / "home-link");
    EXPECT_EQ(configured_model(), "linked");
}

// Neither an empty nor a relative CODEX_HOME reads a config.toml of the current folder.
TEST_F(CodexConfiguredModel, NothingRelativeIsRead) {
    morvellan_test::write_file(dir / "cwd/config.toml", "model = \"from-cwd\"\n");
    morvellan_test::write_file(dir / "cwd/rel/config.toml", "model = \"from-rel\"\n");
    morvellan_test::write_file(home / ".codex/config.toml", "model = \"from-home\"\n");
    ScopedCwd cwd(dir / "cwd");
    {
        ScopedEnv empty("CODEX_HOME", "");
        EXPECT_EQ(configured_model(), "from-home");
    }
    {
        ScopedEnv relative("CODEX_HOME", "rel");
        EXPECT_EQ(configured_model(), std::nullopt);
    }
}

// A FIFO with no writer and a 10 MB file: none, without waiting or reading it all.
TEST_F(CodexConfiguredModel, AFifoOrAHugeFileGivesNone) {
    fs::create_directories(codex);
    ASSERT_EQ(::mkfifo((codex / "config.toml").c_str(), 0600), 0);
    EXPECT_EQ(configured_model(), std::nullopt);
    fs::remove(codex / "config.toml");
    config("model = \"m0\"\n" + std::string(10 * 1024 * 1024, '#') + "\n");
    EXPECT_EQ(configured_model(), std::nullopt);
    // Just inside the bound it is read.
    const std::string head = "model = \"m0\"\n#";
    config(head + std::string(kConfigMaxBytes - head.size() - 1, '#') + "\n");
    ASSERT_EQ(fs::file_size(codex / "config.toml"), kConfigMaxBytes);
    EXPECT_EQ(configured_model(), "m0");
}

// A text toml++ would recurse through until the stack runs out is refused before it, with one
// warning naming the file; a normal file with dots, brackets and braces in strings and comments
// is read.
TEST_F(CodexConfiguredModel, ADeeplyNestedFileIsLeftUnreadWithAWarning) {
    const std::string warning = "[warning] morvellan_server::provider::codex: left the TOML file \"" +
                                (codex / "config.toml").string() +
                                "\" unread: its keys or values nest deeper than 128 levels\n";
    for (const auto& deep : morvellan_test::deep_toml_texts()) {
        SCOPED_TRACE(deep.name);
        config(deep.text);
        morvellan_test::LogCapture log;
        EXPECT_EQ(configured_model(), std::nullopt);
        EXPECT_EQ(log.text(), warning);
    }
    config("# [profiles.a.b] {x = [ 'q " + morvellan_test::repeated("a.", 200) +
           "\nprofile = \"a.b\"  # \"\n[\"profiles\".'a.b']\nmodel = \"]]}}.[[{{\"\n"
           "x = [[1.5, 2.5], {y = \"\"\"\n[[[.\"\"\"}]\n");
    morvellan_test::LogCapture log;
    EXPECT_EQ(configured_model(), "]]}}.[[{{");
    EXPECT_EQ(log.text(), "");
}

// Stand-ins print what the real CLI cannot be made to print offline.
class CodexLoginStandIn : public ::testing::Test {
protected:
    void TearDown() override { probe::set_configured_paths({}); }
    fs::path script = morvellan_test::test_dir() / "bin/codex";
};

TEST_F(CodexLoginStandIn, ALoggedInLineOnEitherStreamWithExitZero) {
    struct Case {
        std::string body;
        bool signed_in;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"echo 'Logged in using ChatGPT'\n", true, "Logged in using ChatGPT"},
        {"printf '  Logged in using ChatGPT  \\r\\n'\n", true, "Logged in using ChatGPT"},
        {"echo 'Logged in using ChatGPT' >&2\n", true, "Logged in using ChatGPT"},
        {"echo 'Checking'; echo 'Still Logged in as me' >&2\n", true, "Still Logged in as me"},
        // Standard output first.
        {"echo 'Logged in on stderr' >&2; echo 'Logged in on stdout'\n", true, "Logged in on stdout"},
        {"echo 'Logged in using ChatGPT'; exit 2\n", false, kSignedOut},
        {"echo 'Logged in using ChatGPT' >&2; exit 2\n", false, kSignedOut},
        {"echo 'logged in using ChatGPT'\n", false, kSignedOut},
        {"echo 'Not logged in'\n", false, kSignedOut},
        {"echo 'Not logged in' >&2; exit 1\n", false, kSignedOut},
        {"", false, kSignedOut},
        // With a key, the key's fragment stays out of the detail.
        {"echo 'API key configured - sk-test-***56789' >&2\n", true, "API key configured"},
        {"echo 'API key configured'\n", true, "API key configured"},
        {"echo 'API key configured - sk-test-***56789' >&2; exit 1\n", false, kSignedOut},
        {"echo 'Your API key configured - x'\n", false, kSignedOut},
    };
    probe::set_configured_paths({{types::AgentKind::Codex, script.string()}});
    for (const auto& c : cases) {
        morvellan_test::write_script(script, "[ \"$1 $2\" = 'login status' ] || exit 9\n" + c.body);
        probe::AgentStatus status{.kind = types::AgentKind::Codex,
                                  .installed = true,
                                  .version = "0.177.3",
                                  .signedIn = !c.signed_in,
                                  .detail = "before"};
        login_status(status);
        EXPECT_EQ(status, (probe::AgentStatus{.kind = types::AgentKind::Codex,
                                              .installed = true,
                                              .version = "0.177.3",
                                              .signedIn = c.signed_in,
                                              .detail = c.detail}))
            << c.body;
    }
}

TEST_F(CodexLoginStandIn, NoCliIsSignedOut) {
    probe::set_configured_paths({{types::AgentKind::Codex, (script.parent_path() / "missing").string()}});
    probe::AgentStatus status{.kind = types::AgentKind::Codex, .signedIn = true, .detail = "before"};
    login_status(status);
    EXPECT_FALSE(status.signedIn);
    EXPECT_EQ(status.detail, kSignedOut);
}

class CodexLoginReal : public morvellan_test::RealCodexTest {};

TEST_F(CodexLoginReal, SignedOutUntilAnApiKeyIsSaved) {
    probe::AgentStatus status{.kind = types::AgentKind::Codex, .signedIn = true, .detail = "before"};
    login_status(status);
    EXPECT_FALSE(status.signedIn);
    EXPECT_EQ(status.detail, kSignedOut);
    const std::string save =
        "printf %s sk-test-123456789 | '" + codex.string() + "' login --with-api-key >/dev/null 2>&1";
    ASSERT_EQ(std::system(save.c_str()), 0);
    login_status(status);
    EXPECT_TRUE(status.signedIn);
    EXPECT_EQ(status.detail, "API key configured");
}

}  // namespace
}  // namespace morvellan_server::provider::codex
