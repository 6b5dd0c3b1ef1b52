#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/tools/describe/call_summary.h"
#include "harness/tools/describe/display_path.h"
#include "harness/tools/describe/permission_request.h"
#include "json/value.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::harness::tools::describe {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using types::AccessMode;
using types::PermissionKind;

constexpr AccessMode kModes[] = {AccessMode::Supervised, AccessMode::AutoAcceptEdits, AccessMode::Auto,
                                 AccessMode::FullAccess};

Value parsed(const char* text) { return json::parse(text).value(); }

TEST(ToolNames, DisplayPathIsRelativeUnderTheRootOnly) {
    struct Case {
        const char* path;
        const char* root;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"/p/src/a.txt", "/p", "src/a.txt"},
        {"/p", "/p", ""},
        {"/p2/a.txt", "/p", "/p2/a.txt"},
        {"/pa", "/p", "/pa"},
        {"/p/src\\..\\..\\x", "/p", "src\\..\\..\\x"},  // a backslash belongs to a name
        {"/other/p/a", "/p", "/other/p/a"},
        {"/p/a", "/", "p/a"},
        {"/p/caf\xe9", "/p", "caf\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_path(c.path, c.root), c.shown) << c.path;
        EXPECT_EQ(lies_under(c.path, c.root), std::string_view(c.shown) != c.path) << c.path;
    }
}

TEST(ToolNames, SummariesAreOneLineOfAtMost120Characters) {
    const stdfs::path root = "/p";
    const std::string long_command(300, 'x');
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
    struct Case {
        const char* tool;
        Value arguments;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {"bash", Value{{"command", "make   all\n  &&\ttest"}}, "make all && test"},
        {"bash", Value{{"command", long_command}}, std::string(120, 'x')},
        {"bash", Value{{"command", accents}}, accents.substr(0, 240)},
        {"bash", Value{{"command", 5}}, ""},
        {"grep", Value{{"pattern", "  a.*b "}}, "a.*b"},
        {"fetch_url", Value{{"url", "https://example.com/x"}}, "https://example.com/x"},
        {"job_output", Value{{"job_id", "j1"}}, "j1"},
        {"ask_user", parsed(R"({"questions":[{"question":"Which one?"},{"question":"No"}]})"), "Which one?"},
        {"ask_user", Value{{"questions", "x"}}, ""},
        {"update_plan", Value{{"path", "a"}}, ""},
        {"computer_key", parsed(R"({"modifiers":["ctrl",5,"shift"],"key":"t"})"), "ctrl+shift+t"},
        {"computer_click", Value{{"x", 100}, {"y", 200}}, "100, 200"},
        {"computer_move", Value{{"x", "7"}, {"y", true}}, "7,"},
        {"computer_scroll", Value{{"amount", -2}, {"horizontal", true}}, "-2 true"},
        {"computer_scroll", Value{{"amount", 3}}, "3 null"},
        {"mcp__srv__tool", Value{{"a", 1}}, R"({"a":1})"},
        {"mcp_", Value{{"a", 1}, {"path", "src/x"}}, "src/x"},
        {"read_file", Value{{"path", 5}}, ""},
        {"read_file", Value{{"path", "src/./a.txt"}}, "src/a.txt"},
        {"read_file", Value{{"path", "src\\..\\..\\x"}}, "src\\..\\..\\x"},
        {"write_file", Value{{"path", "/etc/hosts"}}, "/etc/hosts"},
        {"request_secret", Value::array(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call_summary(c.tool, c.arguments, root), c.summary) << c.tool << " " << c.arguments.dump();
    }
}

// A project with a real folder beside it, and the home folder outside both.
class ToolNamesOnDisk : public ::testing::Test {
protected:
    stdfs::path base = stdfs::canonical(morvellan_test::test_dir());
    stdfs::path root = base / "project";
    stdfs::path outside = base / "outside";
    stdfs::path home = base / "home";
    morvellan_test::ScopedEnv home_env{"HOME", home.string()};

    void SetUp() override {
        stdfs::create_directories(root / "src");
        stdfs::create_directories(outside);
        stdfs::create_directories(home);
    }

    // Asked both ways, as a turn that knows its root's real path asks and as one that does not: the
    // answers must be the same.
    std::optional<ToolPermission> ask(const char* tool, Value arguments, AccessMode mode = AccessMode::Auto,
                                      const stdfs::path& at = {}) {
        const stdfs::path& folder = at.empty() ? root : at;
        auto answer = permission_request(tool, arguments, mode, folder);
        EXPECT_EQ(permission_request(tool, arguments, mode, folder, stdfs::canonical(folder).native()), answer)
            << tool << " " << arguments.dump();
        return answer;
    }
};

TEST_F(ToolNamesOnDisk, OutsideTheProjectIsAskedUnlessFullAccess) {
    for (AccessMode mode : kModes) {
        const auto notes = ask("read_file", Value{{"path", "~/notes.txt"}}, mode);
        ASSERT_TRUE(notes);
        EXPECT_EQ(*notes, (ToolPermission{"Read outside the project",
                                          (home / "notes.txt").string(),
                                          {home.string()},
                                          PermissionKind::Folder,
                                          mode != AccessMode::FullAccess}));
    }
    const std::string other = (base / "other" / "x.txt").string();
    EXPECT_EQ(
        ask("read_file", Value{{"path", "src/../../other/x.txt"}}),
        (ToolPermission{"Read outside the project", other, {(base / "other").string()}, PermissionKind::Folder, true}));
    EXPECT_EQ(ask("read_file", Value{{"path", "src/./a.txt"}}), std::nullopt);
    // A sibling that begins with the root's name lies outside.
    const std::string sibling = (base / "project2" / "a.txt").string();
    EXPECT_EQ(ask("edit_file", Value{{"path", sibling}}),
              (ToolPermission{"Change a file outside the project", sibling, {sibling}, PermissionKind::Edit, true}));
    // Any tool with an outside path asks as a read, a command too.
    EXPECT_EQ(ask("bash", Value{{"command", "ls"}, {"path", "/etc"}}, AccessMode::Supervised),
              (ToolPermission{"Read outside the project", "/etc", {"/etc"}, PermissionKind::Folder, true}));
    EXPECT_EQ(ask("mcp__s__t", Value{{"path", "/"}}),
              (ToolPermission{"Read outside the project", "/", {"/"}, PermissionKind::Folder, true}));
    // A backslash is part of a name: this is one file under the root.
    EXPECT_EQ(ask("read_file", Value{{"path", "src\\..\\..\\x"}}), std::nullopt);
}

TEST_F(ToolNamesOnDisk, CallsByToolAndMode) {
    const std::string app = (root / "src" / "app.txt").string();
    for (AccessMode mode : kModes) {
        const bool supervised = mode == AccessMode::Supervised;
        const bool commands = supervised || mode == AccessMode::AutoAcceptEdits;
        EXPECT_EQ(ask("edit_file", Value{{"path", "src/app.txt"}}, mode),
                  (ToolPermission{"Edit a file", "src/app.txt", {app}, PermissionKind::Edit, supervised}));
        EXPECT_EQ(ask("write_file", Value{{"path", "src/app.txt"}}, mode),
                  (ToolPermission{"Write a file", "src/app.txt", {app}, PermissionKind::Edit, supervised}));
        EXPECT_EQ(ask("bash", Value{{"command", "make test"}}, mode),
                  (ToolPermission{"Run a command", "make test", {"make test"}, PermissionKind::Command, commands}));
        EXPECT_EQ(
            ask("fetch_url", Value{{"url", "https://a.example"}}, mode),
            (ToolPermission{
                "Fetch a web page", "https://a.example", {"https://a.example"}, PermissionKind::Web, supervised}));
        EXPECT_EQ(
            ask("computer_screenshot", Value::object(), mode),
            (ToolPermission{"Look at the screen", "the whole screen", {"screen"}, PermissionKind::Screen, commands}));
        EXPECT_EQ(ask("computer_type", Value{{"text", "hi"}}, mode),
                  (ToolPermission{"Use the screen", "the whole screen", {"screen"}, PermissionKind::Screen, commands}));
    }
    EXPECT_EQ(ask("edit_file", Value{{"path", 3}}, AccessMode::Auto),
              (ToolPermission{"Edit a file", "", {}, PermissionKind::Edit, false}));
    EXPECT_EQ(ask("fetch_url", Value::object()),
              (ToolPermission{"Fetch a web page", "", {}, PermissionKind::Web, false}));
    EXPECT_EQ(ask("bash", Value{{"command", "   "}}, AccessMode::Supervised),
              (ToolPermission{"Run a command", "   ", {}, PermissionKind::Command, true}));
    for (const char* tool : {"read_file", "list_dir", "glob", "grep", "ask_user", "update_plan", "propose_plan",
                             "job_output", "job_kill", "job_list", "request_secret", "mcp__s__t", "Read_file"}) {
        EXPECT_EQ(ask(tool, Value{{"path", "src"}}, AccessMode::Supervised), std::nullopt) << tool;
        EXPECT_EQ(ask(tool, Value::object(), AccessMode::Supervised), std::nullopt) << tool;
    }
}

TEST_F(ToolNamesOnDisk, LinksAreJudgedWhereTheyLand) {
    morvellan_test::write_file(outside / "id_rsa", "secret");
    stdfs::create_directories(root / "docs");
    stdfs::create_symlink(outside / "id_rsa", root / "docs" / "key");
    stdfs::create_symlink(outside, root / "ext");
    stdfs::create_symlink(outside / "missing.txt", root / "dangling");
    morvellan_test::write_file(root / "b.txt", "b");
    stdfs::create_symlink("b.txt", root / "a");
    stdfs::create_symlink(root, base / "root-link");

    const std::string key = (outside / "id_rsa").string();
    EXPECT_EQ(ask("read_file", Value{{"path", "docs/key"}}),
              (ToolPermission{"Read outside the project", key, {outside.string()}, PermissionKind::Folder, true}));
    const std::string made = (outside / "new.txt").string();
    EXPECT_EQ(ask("write_file", Value{{"path", "ext/new.txt"}}),
              (ToolPermission{"Change a file outside the project", made, {made}, PermissionKind::Edit, true}));
    EXPECT_EQ(ask("list_dir", Value{{"path", "ext"}}),
              (ToolPermission{
                  "Read outside the project", outside.string(), {outside.string()}, PermissionKind::Folder, true}));
    // A dangling link is judged and named by the file a write through it creates.
    const std::string missing = (outside / "missing.txt").string();
    EXPECT_EQ(ask("write_file", Value{{"path", "dangling"}}),
              (ToolPermission{"Change a file outside the project", missing, {missing}, PermissionKind::Edit, true}));
    stdfs::create_symlink("dangling", root / "chain");
    EXPECT_EQ(ask("edit_file", Value{{"path", "chain"}}),
              (ToolPermission{"Change a file outside the project", missing, {missing}, PermissionKind::Edit, true}));
    stdfs::create_symlink(outside / "\xff.txt", root / "odd");
    const std::string odd = (outside / "\xef\xbf\xbd.txt").string();
    EXPECT_EQ(ask("write_file", Value{{"path", "odd"}}),
              (ToolPermission{"Change a file outside the project", odd, {odd}, PermissionKind::Edit, true}));
    stdfs::create_symlink("src/soon.txt", root / "soon");
    EXPECT_EQ(
        ask("write_file", Value{{"path", "soon"}}, AccessMode::Supervised),
        (ToolPermission{"Write a file", "soon", {(root / "src" / "soon.txt").string()}, PermissionKind::Edit, true}));
    // A loop lands nowhere that can be told: outside, named as given.
    stdfs::create_symlink("loop-b", root / "loop-a");
    stdfs::create_symlink("loop-a", root / "loop-b");
    const std::string loop = (root / "loop-a").string();
    EXPECT_EQ(ask("write_file", Value{{"path", "loop-a"}}, AccessMode::Supervised),
              (ToolPermission{"Change a file outside the project", loop, {loop}, PermissionKind::Edit, true}));
    // Inside to inside: an edit like any other, its resource the real file.
    EXPECT_EQ(ask("edit_file", Value{{"path", "a"}}, AccessMode::Supervised),
              (ToolPermission{"Edit a file", "a", {(root / "b.txt").string()}, PermissionKind::Edit, true}));
    EXPECT_EQ(ask("read_file", Value{{"path", "a"}}), std::nullopt);
    // A root that is itself a link: paths under it are inside.
    const stdfs::path linked_root = base / "root-link";
    EXPECT_EQ(ask("read_file", Value{{"path", "src/x.txt"}}, AccessMode::Auto, linked_root), std::nullopt);
    EXPECT_EQ(ask("write_file", Value{{"path", "src/x.txt"}}, AccessMode::Auto, linked_root),
              (ToolPermission{
                  "Write a file", "src/x.txt", {(root / "src" / "x.txt").string()}, PermissionKind::Edit, false}));
    // ".." after a link folds before anything is opened: the tool reads root/inside.txt.
    EXPECT_EQ(ask("read_file", Value{{"path", "ext/../inside.txt"}}), std::nullopt);
    EXPECT_EQ(
        ask("edit_file", Value{{"path", "ext/../inside.txt"}}, AccessMode::Supervised),
        (ToolPermission{"Edit a file", "inside.txt", {(root / "inside.txt").string()}, PermissionKind::Edit, true}));
    // The summary stays lexical.
    EXPECT_EQ(call_summary("read_file", Value{{"path", "docs/key"}}, root), "docs/key");
}

}  // namespace
}  // namespace morvellan_server::harness::tools::describe
