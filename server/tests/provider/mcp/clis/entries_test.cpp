#include "provider/mcp/clis/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "provider/mcp/clis/clis_support.h"
#include "provider/mcp/config/files.h"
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

// The text with each "@" replaced by the path.
std::string with_path(std::string text, const std::string& path) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size())) {
        text.replace(at, 1, path);
    }
    return text;
}

struct ClaudeCase {
    const char* label;
    const char* user;      // .claude.json in the home folder; "@" is the project's path
    const char* settings;  // settings.json in ~/.claude
    const char* project;   // the project's .mcp.json
    const char* expected;
};

TEST(CliMcpClaude, ScopesSwitchesAndApprovals) {
    const ClaudeCase cases[] = {
        {"a user-scope server is enabled whatever it says; local ones are switched off by the project's lists",
         R"({"mcpServers":{"u":{"command":"a","disabled":true}},"projects":{"@":{"mcpServers":{
             "l1":{"command":"b"},"l2":{"command":"c"},"l3":{"command":"d"},"l4":{"command":"e"}},
             "disabledMcpServers":["l1",4],"disabledMcpjsonServers":["l2"],"enabledMcpjsonServers":[]}}})",
         nullptr, nullptr,
         "user u - yes home/.claude.json {\"command\":\"a\"}\n"
         "local l1 P yes home/.claude.json {\"command\":\"b\",\"disabled\":true}\n"
         "local l2 P yes home/.claude.json {\"command\":\"c\",\"disabled\":true}\n"
         "local l3 P yes home/.claude.json {\"command\":\"d\"}\n"
         "local l4 P yes home/.claude.json {\"command\":\"e\"}\n"},
        {"the project's entry approves one by name and switches one off",
         R"({"projects":{"@":{"enabledMcpjsonServers":["a",1,"c"],"disabledMcpjsonServers":["c"]}}})", nullptr,
         R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"},"c":{"command":"z"}}})",
         "project a P yes proj/.mcp.json {\"command\":\"x\"}\n"
         "project b P no proj/.mcp.json {\"command\":\"y\"}\n"
         "project c P yes proj/.mcp.json {\"command\":\"z\",\"disabled\":true}\n"},
        {"the project's entry approves all", R"({"projects":{"@":{"enableAllProjectMcpServers":true}}})", nullptr,
         R"({"mcpServers":{"a":{"command":"x"}}})", "project a P yes proj/.mcp.json {\"command\":\"x\"}\n"},
        {"settings.json approves all, and its own off-list changes nothing", "{}",
         R"({"enableAllProjectMcpServers":true,"disabledMcpjsonServers":["a"]})",
         R"({"mcpServers":{"a":{"command":"x"}}})", "project a P yes proj/.mcp.json {\"command\":\"x\"}\n"},
        {"settings.json approves by name", nullptr, R"({"enabledMcpjsonServers":["b"]})",
         R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}})",
         "project a P no proj/.mcp.json {\"command\":\"x\"}\nproject b P yes proj/.mcp.json {\"command\":\"y\"}\n"},
        {"a text \"true\" approves nothing", R"({"projects":{"@":{"enableAllProjectMcpServers":"true"}}})",
         R"({"enableAllProjectMcpServers":"true"})", R"({"mcpServers":{"a":{"command":"x"}}})",
         "project a P no proj/.mcp.json {\"command\":\"x\"}\n"},
        {"the project's entry is found by its exact path text only",
         R"({"projects":{"@/":{"enableAllProjectMcpServers":true,"mcpServers":{"l":{"command":"b"}}}}})", nullptr,
         R"({"mcpServers":{"a":{"command":"x"}}})", "project a P no proj/.mcp.json {\"command\":\"x\"}\n"},
        {"names in byte order; array form, unknown members and wrong types",
         R"({"mcpServers":{"b":{"command":"b"},"é":{"command":"e"},"B":["B",["1"]],"a":{"type":"stdio","command":"a"},
             "bad":{"command":"x","args":"not a list"},"n":null,"s":"text"}})",
         nullptr, nullptr,
         "user B - yes home/.claude.json {\"command\":\"B\",\"args\":[\"1\"]}\n"
         "user a - yes home/.claude.json {\"command\":\"a\"}\n"
         "user b - yes home/.claude.json {\"command\":\"b\"}\n"
         "user é - yes home/.claude.json {\"command\":\"e\"}\n"},
        {"a user file that does not parse gives no user, local or project settings; .mcp.json is still read",
         R"({"mcpServers":{"u":{"command":"a"}},})", R"({"enabledMcpjsonServers":["a"]})",
         R"({"mcpServers":{"a":{"command":"x"}}})", "project a P yes proj/.mcp.json {\"command\":\"x\"}\n"},
        {"members of the wrong type contribute nothing",
         R"({"mcpServers":[{"command":"a"}],"projects":{"@":{"mcpServers":"x","disabledMcpServers":"a"}}})", R"([])",
         R"({"mcpServers":{"a":{"command":"x"}},"x":1})", "project a P no proj/.mcp.json {\"command\":\"x\"}\n"},
        {"a .mcp.json that is no object", nullptr, nullptr, "[1,2]", ""},
    };
    const fs::path home = test_dir() / "home";
    const fs::path project = test_dir() / "proj";
    fs::create_directories(home / ".claude");
    fs::create_directories(project);
    const std::vector<types::Project> projects{{"p1", "P", project.string()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(home / ".claude.json");
        fs::remove(home / ".claude" / "settings.json");
        fs::remove(project / ".mcp.json");
        if (c.user) write_file(home / ".claude.json", with_path(c.user, project.string()));
        if (c.settings) write_file(home / ".claude" / "settings.json", c.settings);
        if (c.project) write_file(project / ".mcp.json", c.project);
        EXPECT_EQ(entry_lines(claude_entries(claude_user_file(), projects)), c.expected);
    }
}

TEST(CliMcpClaude, ProjectsInTheOrderGivenEachLocalThenProject) {
    const fs::path home = test_dir() / "home";
    const std::string one = (test_dir() / "one").string();
    const std::string two = (test_dir() / "two").string();
    write_file(home / ".claude.json",
               R"({"mcpServers":{"u":{"command":"u"}},"projects":{")" + one +
                   R"(":{"mcpServers":{"l":{"command":"l1"}}},")" + two +
                   R"(":{"mcpServers":{"l":{"command":"l2"}},"enableAllProjectMcpServers":true}}})");
    write_file(fs::path(one) / ".mcp.json", R"({"mcpServers":{"j":{"command":"j1"}}})");
    write_file(fs::path(two) / ".mcp.json", R"({"mcpServers":{"j":{"command":"j2"}}})");
    // A project without a folder, and one whose folder is gone, add nothing.
    const std::vector<types::Project> projects{
        {"2", "Two", two}, {"0", "None", ""}, {"g", "Gone", (test_dir() / "gone").string()}, {"1", "One", one}};
    EXPECT_EQ(entry_lines(claude_entries(claude_user_file(), projects)),
              "user u - yes home/.claude.json {\"command\":\"u\"}\n"
              "local l Two yes home/.claude.json {\"command\":\"l2\"}\n"
              "project j Two yes two/.mcp.json {\"command\":\"j2\"}\n"
              "local l One yes home/.claude.json {\"command\":\"l1\"}\n"
              "project j One no one/.mcp.json {\"command\":\"j1\"}\n");
}

TEST(CliMcpClaude, TheConfigFolderVariableMovesBothFiles) {
    const fs::path home = test_dir() / "home";
    const fs::path config = test_dir() / "cfg";
    const fs::path project = test_dir() / "proj";
    write_file(home / ".claude.json", R"({"mcpServers":{"home":{"command":"h"}}})");
    write_file(home / ".claude" / "settings.json", R"({"enableAllProjectMcpServers":true})");
    write_file(config / ".claude.json", R"({"mcpServers":{"moved":{"command":"m"}}})");
    write_file(config / "settings.json", R"({"enabledMcpjsonServers":["b"]})");
    write_file(project / ".mcp.json", R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}})");
    const std::vector<types::Project> projects{{"p", "P", project.string()}};
    const std::string from_home =
        "user home - yes home/.claude.json {\"command\":\"h\"}\n"
        "project a P yes proj/.mcp.json {\"command\":\"x\"}\n"
        "project b P yes proj/.mcp.json {\"command\":\"y\"}\n";
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {config.string(),
         "user moved - yes cfg/.claude.json {\"command\":\"m\"}\n"
         "project a P no proj/.mcp.json {\"command\":\"x\"}\n"
         "project b P yes proj/.mcp.json {\"command\":\"y\"}\n"},
        {"", from_home},  // empty counts as unset
        {std::nullopt, from_home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        ScopedEnv dir("CLAUDE_CONFIG_DIR", c.value);
        EXPECT_EQ(entry_lines(claude_entries(claude_user_file(), projects)), c.expected);
    }
}

// What a repository or a careless editor may leave in place of a file: no entries from it, no
// wait, and the other files still count.
TEST(CliMcpClaude, HostileFilesContributeNothing) {
    const fs::path home = test_dir() / "home";
    const fs::path project = test_dir() / "proj";
    fs::create_directories(project);
    write_file(home / ".claude.json", std::string(R"({"mcpServers":{"a":{"command":")") + '\xff' + "\"}}}");
    ASSERT_EQ(::mkfifo((project / ".mcp.json").c_str(), 0600), 0);
    const std::vector<types::Project> projects{{"p", "P", project.string()}};
    EXPECT_EQ(entry_lines(claude_entries(claude_user_file(), projects)), "");

    fs::remove(project / ".mcp.json");
    fs::create_directories(project / ".mcp.json");
    write_file(home / ".claude.json", R"({"mcpServers":{"a":{"command":"ok"}}})");
    EXPECT_EQ(entry_lines(claude_entries(claude_user_file(), projects)),
              "user a - yes home/.claude.json {\"command\":\"ok\"}\n");
    // No user file at all, and a relative one, read nothing from the current folder.
    morvellan_test::ScopedCwd cwd(home);
    EXPECT_EQ(entry_lines(claude_entries("", {})), "");
    EXPECT_EQ(entry_lines(claude_entries(".claude.json", {})), "");
}

TEST(CliMcpAll, ClaudeFirstThenCodex) {
    const fs::path home = test_dir() / "home";
    const fs::path project = test_dir() / "proj";
    write_file(home / ".claude.json", R"({"mcpServers":{"z":{"command":"c"}}})");
    write_file(project / ".mcp.json", R"({"mcpServers":{"a":{"command":"p"}}})");
    write_file(home / ".codex" / "config.toml", "[mcp_servers.a]\ncommand = \"x\"\n");
    write_file(project / ".codex" / "config.toml", "[mcp_servers.b]\ncommand = \"y\"\n");
    EXPECT_EQ(entry_lines(all_cli_entries({{"p", "P", project.string()}})),
              "user z - yes home/.claude.json {\"command\":\"c\"}\n"
              "project a P no proj/.mcp.json {\"command\":\"p\"}\n"
              "user a - yes home/.codex/config.toml {\"command\":\"x\"}\n"
              "project b P no proj/.codex/config.toml {\"command\":\"y\"}\n");
}

TEST(CliMcpConfigPath, OnlyTheKnownFiles) {
    const fs::path dir = test_dir();
    config::set_config_folder(dir / "config");
    write_file(dir / "proj" / ".mcp.json", R"({"mcpServers":{"a":{"command":"p"}}})");
    write_file(dir / "empty" / ".mcp.json", R"({"mcpServers":{}})");
    const std::vector<types::Project> projects{{"p", "P", (dir / "proj").string()},
                                               {"e", "E", (dir / "empty").string()}};
    const struct {
        fs::path path;
        bool known;
    } cases[] = {
        {dir / "config" / "mcp" / "a.json", true},
        {dir / "config" / "mcp" / "missing.json", true},
        {dir / "config" / "mcp" / "a.JSON", false},
        {dir / "config" / "mcp" / ".json", false},
        {dir / "config" / "mcp" / "sub" / "a.json", false},
        {dir / "config" / "a.json", false},
        {dir / "home" / ".claude.json", true},
        {dir / "home" / ".codex" / "config.toml", true},
        {dir / "home" / "x" / ".." / ".claude.json", false},
        {dir / "proj" / ".mcp.json", true},
        {dir / "empty" / ".mcp.json", false},
        {"/etc/passwd", false},
        {".claude.json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_mcp_config_path(c.path, projects), c.known) << c.path;
    }
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
