#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/codex/real_codex.h"
#include "provider/mcp/clis/clis_support.h"
#include "provider/mcp/clis/entries.h"
#include "support/deep_toml.h"
#include "support/log_capture.h"
#include "support/record_cases.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

namespace fs = std::filesystem;
using morvellan_test::entry_lines;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::write_file;

class CliMcpCodex : public ::testing::Test {
protected:
    fs::path home = test_dir() / "codex";
    ScopedEnv codex_home{"CODEX_HOME", home.string()};
    fs::path config = home / "config.toml";
};

TEST_F(CliMcpCodex, KeysAndTypes) {
    const morvellan_test::Case cases[] = {
        {"[mcp_servers.b]\ncommand = \"b\"\nargs = [\"-y\", 5, \"pkg\", [\"n\"]]\nenv = { K = \"v\", N = 1 }\n"
         "enabled = \"no\"\nother = 1\n"
         "[mcp_servers.a]\ncommand = [\"x\"]\nurl = \"https://h/mcp\"\nenabled = false\nargs = \"s\"\n"
         "[mcp_servers.\"é\"]\n[mcp_servers.B]\nenabled = true\n",
         "user B - yes codex/config.toml {}\n"
         "user a - yes codex/config.toml {\"url\":\"https://h/mcp\",\"disabled\":true}\n"
         "user b - yes codex/config.toml {\"command\":\"b\",\"args\":[\"-y\",\"pkg\"],\"env\":{\"K\":\"v\"}}\n"
         "user é - yes codex/config.toml {}\n"},
        {"mcp_servers.c = 5\nmcp_servers.d = [1]\n",
         "user c - yes codex/config.toml {}\nuser d - yes codex/config.toml {}\n"},
        {"[mcp_servers.w]\nurl = \"u\"\nhttp_headers = { Authorization = \"old\", X = \"y\", Z = 2 }\n"
         "bearer_token_env_var = \"MV_CLI_TEST_TOKEN\"\n"
         "[mcp_servers.v]\nurl = \"u\"\nhttp_headers = { Authorization = \"kept\" }\n"
         "bearer_token_env_var = \"MV_CLI_TEST_UNSET\"\n",
         "user v - yes codex/config.toml {\"url\":\"u\",\"headers\":{\"Authorization\":\"kept\"}}\n"
         "user w - yes codex/config.toml {\"url\":\"u\",\"headers\":{\"Authorization\":\"Bearer tok\",\"X\":\"y\"}}\n"},
        {"mcp_servers = 1\n", ""},
        {"[mcp_servers.a]\ncommand = \"x\"\n[mcp_servers.a]\n", ""},  // not TOML: a table twice
        {"[mcp_servers.a]\ncommand = \"\x7f\"\n", ""},                // not TOML: a raw DEL
        {"[mcp_servers.a]\ncommand = \"\xff\"\n", ""},                // not UTF-8
    };
    ScopedEnv token("MV_CLI_TEST_TOKEN", "tok");
    ScopedEnv unset("MV_CLI_TEST_UNSET", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        write_file(config, c.input);
        EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), {})), c.outcome);
    }
    // The first look-up of a variable stands for the process: setting it now changes nothing.
    ScopedEnv later("MV_CLI_TEST_UNSET", "late");
    write_file(config, cases[2].input);
    EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), {})), cases[2].outcome);
}

TEST_F(CliMcpCodex, ProjectsAreApprovedOnlyWhenTheUserConfigTrustsThem) {
    const std::string trusted = (test_dir() / "trusted").string();
    const std::string capital = (test_dir() / "capital").string();
    const std::string unlisted = (test_dir() / "unlisted").string();
    const std::string broken = (test_dir() / "broken").string();
    for (const auto& folder : {trusted, capital, unlisted}) {
        write_file(fs::path(folder) / ".codex" / "config.toml", "[mcp_servers.s]\ncommand = \"s\"\n");
    }
    write_file(fs::path(broken) / ".codex" / "config.toml", "[mcp_servers.s\n");
    const std::vector<types::Project> projects{
        {"1", "T", trusted}, {"2", "C", capital}, {"3", "U", unlisted}, {"4", "B", broken}, {"5", "T/", trusted + "/"}};
    const std::string user = "[projects.\"" + trusted + "\"]\ntrust_level = \"trusted\"\n[projects.\"" + capital +
                             "\"]\ntrust_level = \"Trusted\"\n[projects.\"" + unlisted + "/\"]\ntrust_level = 1\n";
    write_file(config, user);
    EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), projects)),
              "project s T yes trusted/.codex/config.toml {\"command\":\"s\"}\n"
              "project s C no capital/.codex/config.toml {\"command\":\"s\"}\n"
              "project s U no unlisted/.codex/config.toml {\"command\":\"s\"}\n"
              "project s T/ no trusted/.codex/config.toml {\"command\":\"s\"}\n");
    // A user config that does not parse trusts nobody.
    write_file(config, user + "=\n");
    EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), {projects[0]})),
              "project s T no trusted/.codex/config.toml {\"command\":\"s\"}\n");
}

// A file toml++ would recurse through until the stack runs out, user or project, counts as no file
// after one warning naming it; the other file is still read, and a normal file with dots and
// brackets in strings and comments is read whole.
TEST_F(CliMcpCodex, ADeeplyNestedFileCountsAsNoneWithAWarning) {
    const fs::path project = test_dir() / "project";
    const fs::path project_config = project / ".codex" / "config.toml";
    const std::vector<types::Project> projects{{"1", "P", project.string()}};
    const std::string server = "[mcp_servers.s]\ncommand = \"s\"\n";
    const std::string trusting = "[projects.\"" + project.string() + "\"]\ntrust_level = \"trusted\"\n";
    auto warning = [](const fs::path& file) {
        return "[warning] morvellan_server::provider::mcp::clis: left the TOML file \"" + file.string() +
               "\" unread: its keys or values nest deeper than 128 levels\n";
    };
    for (const auto& deep : morvellan_test::deep_toml_texts()) {
        SCOPED_TRACE(deep.name);
        // Read whole, the file would list "leak".
        const std::string hostile = "mcp_servers.leak.command = \"l\"\n" + deep.text;
        write_file(config, hostile);
        write_file(project_config, server);
        morvellan_test::LogCapture log;
        EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), projects)),
                  "project s P no project/.codex/config.toml {\"command\":\"s\"}\n");
        EXPECT_EQ(log.take(), warning(config));
        write_file(config, server + trusting);
        write_file(project_config, hostile);
        EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), projects)),
                  "user s - yes codex/config.toml {\"command\":\"s\"}\n");
        EXPECT_EQ(log.take(), warning(project_config));
    }
    const std::string brackets = morvellan_test::repeated("[{a.", 200);
    write_file(config, "# [[mcp_servers.a.b.c]] {{ 'q \"\n" + server + "args = [\"" + brackets +
                           "\", '''x.]]}}\n''', \"\"\"\n[[y.z]]\"\"\"] # ]]] a.b.c.d\n[\"mcp_servers\".'t.u']\n"
                           "url = \"https://h/[a.b]\"\n" +
                           trusting);
    write_file(project_config, server);
    morvellan_test::LogCapture log;
    EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), projects)),
              "user s - yes codex/config.toml {\"command\":\"s\",\"args\":[\"" + brackets +
                  "\",\"x.]]}}\\n\",\"[[y.z]]\"]}\n"
                  "user t.u - yes codex/config.toml {\"url\":\"https://h/[a.b]\"}\n"
                  "project s P yes project/.codex/config.toml {\"command\":\"s\"}\n");
    EXPECT_EQ(log.text(), "");
}

TEST(CliMcpCodexHome, TheHomeFolderAsAProjectIsReadOnceAndNoRelativePathIsRead) {
    const fs::path home = test_dir() / "home";
    write_file(home / ".codex" / "config.toml", "[mcp_servers.h]\ncommand = \"h\"\n");
    const std::vector<types::Project> projects{{"h", "Home", home.string()}};
    struct Case {
        std::optional<std::string> codex_home;
        const char* expected;
    } cases[] = {
        {std::nullopt, "user h - yes home/.codex/config.toml {\"command\":\"h\"}\n"},
        {"", "user h - yes home/.codex/config.toml {\"command\":\"h\"}\n"},  // empty counts as unset
        // No user config: the home's file is only the project's, and nothing trusts it.
        {"rel", "project h Home no home/.codex/config.toml {\"command\":\"h\"}\n"},
    };
    morvellan_test::ScopedCwd cwd(test_dir());
    write_file(test_dir() / "rel" / "config.toml", "[mcp_servers.rel]\ncommand = \"r\"\n");
    write_file(test_dir() / "config.toml", "[mcp_servers.cwd]\ncommand = \"c\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codex_home.value_or("(unset)"));
        ScopedEnv codex_home("CODEX_HOME", c.codex_home);
        EXPECT_EQ(entry_lines(codex_entries(codex_user_config(), projects)), c.expected);
    }
}

// The user scope as Codex itself lists it from the same file.
class CliMcpCodexReal : public morvellan_test::RealCodexTest {};

TEST_F(CliMcpCodexReal, TheUserScopeIsWhatCodexLists) {
    write_file(home / "config.toml",
               "[mcp_servers.files]\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/pkg\", \"a b\", \"q\\\"\\\\\"]\n"
               "env = { K = \"v\" }\n"
               "[mcp_servers.off]\ncommand = \"/bin/off\"\nenabled = false\n"
               "[mcp_servers.on]\ncommand = \"on\"\nenabled = true\nargs = []\n"
               "[mcp_servers.web]\nurl = \"https://example.com/mcp\"\nhttp_headers = { X = \"y\" }\n"
               "[mcp_servers.Zed]\ncommand = \"zed\"\n");
    std::string why;
    const json::Value listed = morvellan_test::codex_mcp_list(codex, {}, why);
    ASSERT_FALSE(listed.is_null()) << why;

    // name, enabled, command, args, url: the members both sides have.
    auto line = [](const std::string& name, bool enabled, const json::Value& command, const json::Value& args,
                   const json::Value& url) {
        return name + (enabled ? " on " : " off ") + json::write_text(command) + " " + json::write_text(args) + " " +
               json::write_text(url) + "\n";
    };
    std::string theirs;
    for (const auto& server : listed) {
        const auto& transport = server.at("transport");
        theirs += line(server.at("name").get<std::string>(), server.at("enabled").get<bool>(),
                       transport.value("command", json::Value()), transport.value("args", json::Value::array()),
                       transport.value("url", json::Value()));
    }
    std::string ours;
    for (const auto& entry : codex_entries(codex_user_config(), {})) {
        const auto& s = entry.server;
        ours += line(entry.name, !s.disabled, s.command ? json::Value(*s.command) : json::Value(), json::Value(s.args),
                     s.url ? json::Value(*s.url) : json::Value());
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(ours.find("\"q\\\"\\\\\""), std::string::npos) << ours;
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
