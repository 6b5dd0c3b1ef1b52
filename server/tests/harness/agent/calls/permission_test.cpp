#include "harness/agent/calls/permission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/agent/calls/app.h"
#include "harness/agent/calls/run_tool_call.h"
#include "system/helpers.h"

namespace morvellan_server::harness::agent::calls {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using morvellan_test::App;
using types::AccessMode;

constexpr AccessMode kModes[] = {AccessMode::Supervised, AccessMode::AutoAcceptEdits, AccessMode::Auto,
                                 AccessMode::FullAccess};

// The line each mode writes for the call, "" for none.
TEST(AgentCallsPermission, WhichLineEachModeWrites) {
    const struct {
        const char* name;
        const char* arguments;
        const char* lines[4];  // supervised, auto-accept-edits, auto, full access
    } cases[] = {
        {"edit_file",
         R"({"path":"a.txt","old_string":"a","new_string":"b"})",
         {"api.approval", "api.check", "api.check", "api.check"}},
        {"read_file", R"({"path":"a.txt"})", {"", "", "", ""}},
        {"bash", R"({"command":"ls"})", {"api.approval", "api.approval", "api.check", "api.check"}},
        {"fetch_url", R"({"url":"http://127.0.0.1:9/"})", {"api.approval", "api.check", "api.check", "api.check"}},
        {"read_file", R"({"path":"/etc/hostname"})", {"api.approval", "api.approval", "api.approval", "api.check"}},
    };
    for (const auto& c : cases) {
        for (std::size_t m = 0; m < 4; ++m) {
            SCOPED_TRACE(std::string(c.name) + " " + c.arguments + " mode " + std::to_string(m));
            App app;
            morvellan_test::write_file(app.root / "a.txt", "a\n");
            app.turn.request.mode = kModes[m];
            app.allow_all(false);
            const std::string text = app.call("c", c.name, c.arguments).text;
            const std::string expected = c.lines[m];
            const auto types = app.types();
            if (expected.empty()) {
                EXPECT_EQ(types, (std::vector<std::string>{"api.tool", "api.tool_done"}));
                EXPECT_NE(text, kDenied);
            } else {
                EXPECT_EQ(types, (std::vector<std::string>{"api.tool", expected, "api.tool_done"}));
                EXPECT_EQ(text, kDenied);
                EXPECT_EQ(app.last("api.tool_done")["error"], true);
                EXPECT_EQ(morvellan_test::read_file(app.root / "a.txt"), "a\n");
            }
        }
    }
}

TEST(AgentCallsPermission, OnlyTheJsonValueTrueAllows) {
    const struct {
        std::optional<Value> allow;  // none: the reply has no `allow`
        bool allowed;
    } cases[] = {{true, true}, {false, false}, {"true", false}, {1, false}, {nullptr, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        App app;
        morvellan_test::write_file(app.root / "a.txt", "a\n");
        app.answer([&](const Value& event) -> std::optional<Value> {
            Value reply{{"type", "reply"}, {"id", event["id"]}};
            if (c.allow) reply["allow"] = *c.allow;
            return reply;
        });
        const std::string text =
            app.call("c", "edit_file", R"({"path":"a.txt","old_string":"a","new_string":"b"})").text;
        EXPECT_EQ(text == kDenied, !c.allowed) << (c.allow ? c.allow->dump() : "none");
        EXPECT_EQ(morvellan_test::read_file(app.root / "a.txt"), c.allowed ? "b\n" : "a\n");
    }
}

TEST(AgentCallsPermission, TheApprovalLineAndTheMcpPermission) {
    App app;
    app.allow_all();
    app.call("c7", "bash", R"({"command":"make  test"})");
    EXPECT_EQ(app.last("api.approval"), (Value{{"type", "api.approval"},
                                               {"id", "c7"},
                                               {"title", "Run a command"},
                                               {"detail", "make  test"},
                                               {"kind", "command"},
                                               {"resources", {"make  test"}}}));

    const provider::mcp::McpTool docs{.name = "mcp__docs__search", .server = "docs", .tool = "search"};
    const Value arguments = json::parse(R"({"q":"x","a":[1, 2]})").value();
    EXPECT_EQ(mcp_permission(docs, arguments, AccessMode::Auto),
              (tools::describe::ToolPermission{.title = "Use search from docs",
                                               .detail = R"({"a":[1,2],"q":"x"})",
                                               .resources = {"docs/search"},
                                               .kind = types::PermissionKind::Mcp,
                                               .ask = true}));
    const struct {
        bool read_only;
        const char* lines[4];
    } cases[] = {
        {true, {"api.approval", "api.check", "api.check", "api.check"}},
        {false, {"api.approval", "api.approval", "api.approval", "api.check"}},
    };
    for (const auto& c : cases) {
        for (std::size_t m = 0; m < 4; ++m) {
            App mcp;
            mcp.turn.request.mode = kModes[m];
            mcp.offer({.name = "mcp__docs__search", .server = "docs", .tool = "search", .readOnly = c.read_only});
            mcp.allow_all(false);
            EXPECT_EQ(mcp.call("m", "mcp__docs__search", R"({"q":"x"})").text, kDenied);
            EXPECT_EQ(mcp.types(), (std::vector<std::string>{"api.tool", c.lines[m], "api.tool_done"}))
                << c.read_only << " " << m;
        }
    }
}

TEST(AgentCallsPermission, AStaleWriteIsRefusedWithoutAsking) {
    App app;
    app.allow_all();
    morvellan_test::write_file(app.root / "a.txt", "a\n");
    app.call("r", "read_file", R"({"path":"a.txt"})");
    morvellan_test::write_file(app.root / "a.txt", "changed\n");
    app.clear();
    const std::string text = app.call("w", "write_file", R"({"path":"a.txt","content":"mine"})").text;
    EXPECT_TRUE(text.starts_with("a.txt changed since you last read it")) << text;
    EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.tool_done"}));
}

// The card names the file the write creates through a dangling link, and the write lands there.
TEST(AgentCallsPermission, TheCardNamesWhereADanglingLinkWrites) {
    App app;
    app.allow_all();
    const stdfs::path outside = stdfs::canonical(app.root.parent_path()) / "outside";
    stdfs::create_directories(outside);
    stdfs::create_symlink("../outside/missing.txt", app.root / "dangling");
    const std::string missing = (outside / "missing.txt").string();
    app.call("w", "write_file", R"({"path":"dangling","content":"x"})");
    EXPECT_EQ(app.last("api.approval"), (Value{{"type", "api.approval"},
                                               {"id", "w"},
                                               {"title", "Change a file outside the project"},
                                               {"detail", missing},
                                               {"kind", "edit"},
                                               {"resources", {missing}}}));
    EXPECT_EQ(morvellan_test::read_file(missing), "x");
    EXPECT_TRUE(stdfs::is_symlink(app.root / "dangling"));
}

// The session's folder outside the project: its saved outputs are read without asking, but not
// through ".." in the text, and not through a link from the project into it.
TEST(AgentCallsPermission, TheSessionFolderIsReadWithoutAsking) {
    App app;
    app.turn.request.mode = AccessMode::Supervised;
    const stdfs::path folder = stdfs::path(app.turn.request.sessionsDir) / app.turn.session_id;
    morvellan_test::write_file(folder / "call_1.txt", "needle\n");
    morvellan_test::write_file(folder / "a..b.txt", "needle\n");
    morvellan_test::write_file(stdfs::path(app.turn.request.sessionsDir) / (app.turn.session_id + "-x") / "f.txt",
                               "needle\n");
    stdfs::create_directory_symlink(folder, app.root / "link");
    stdfs::create_directory_symlink("/etc", folder / "etc");
    app.allow_all(false);
    const struct {
        const char* name;
        std::string path;
        bool asked;
    } cases[] = {
        {"grep", (folder / "call_1.txt").string(), false},
        {"read_file", (folder / "call_1.txt").string(), false},
        {"read_file", (folder / "sub/../call_1.txt").string(), false},
        {"grep", (folder / "a..b.txt").string(), true},
        {"grep", (app.root / "link/call_1.txt").string(), true},
        {"read_file", "link/call_1.txt", true},
        {"read_file", (folder / "etc/hostname").string(), true},
        {"read_file", folder.string() + "-x/f.txt", true},
        {"list_dir", folder.string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.path);
        app.clear();
        const Value arguments{{"path", c.path}, {"pattern", "needle"}};
        const std::string text = app.call("c", c.name, arguments.dump()).text;
        EXPECT_EQ(text == kDenied, c.asked) << text;
        if (c.asked) {
            EXPECT_EQ(app.last("api.approval")["title"], "Read outside the project");
        } else {
            EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.tool_done"}));
        }
    }
}

}  // namespace
}  // namespace morvellan_server::harness::agent::calls
