// Path rules on a real tree with links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions/decide.h"
#include "permissions/targets.h"
#include "rules_support.h"
#include "support/scoped_env.h"

namespace morvellan_server::permissions {
namespace {

using morvellan_test::ScopedEnv;
using test_rows::D;
using test_rows::R;
using test_rows::Tree;
using enum settings::PermissionKind;
using enum settings::Effect;

struct PathRow {
    std::vector<R> rules;
    settings::PermissionKind kind;
    std::vector<std::string> resources;
    std::string verdict;
    std::string root = "{P}";
    std::vector<D> defaults = {};
};

void run(const Tree& tree, const std::vector<PathRow>& rows) {
    for (const PathRow& row : rows) {
        PermissionCall call{.resources = {}, .kind = row.kind};
        for (const auto& r : row.resources) call.resources.push_back(tree.expand(r));
        std::vector<R> rules = row.rules;
        for (R& r : rules) r.pattern = tree.expand(r.pattern);
        std::string what = tree.expand(row.root) + " |";
        for (const auto& r : call.resources) what += " " + r;
        for (const auto& r : row.rules) what += " [" + r.pattern + "]";
        EXPECT_EQ(test_rows::shown(decide(test_rows::settings_of(rules, row.defaults), std::nullopt,
                                          tree.expand(row.root), call, {})),
                  row.verdict)
            << what;
    }
}

TEST(PermissionPaths, PatternsOnARealTree) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", tree.home.string());
    const R deny_home{'e', "h", Edit, "~", Deny};
    run(tree, {
                  {{deny_home}, Edit, {"{H}/notes.txt"}, "deny e h"},
                  {{{'e', "h", Edit, "~/", Deny}}, Edit, {"~/notes.txt"}, "deny e h"},
                  {{{'e', "h", Edit, "~/*", Deny}}, Edit, {"{H}/a/b"}, "deny e h"},
                  {{{'e', "h", Edit, " ~/*/ ", Deny}}, Edit, {"{H}"}, "deny e h"},
                  {{deny_home}, Edit, {"{T}/homes/x"}, "undecided"},
                  {{{'e', "d", Edit, ".", Deny}}, Edit, {"src/a.c"}, "deny e d"},
                  {{{'e', "d", Edit, ".", Deny}}, Edit, {"{T}/other"}, "undecided"},
                  {{{'e', "b", Edit, "./build", Deny}}, Edit, {"build/out/x.o"}, "deny e b"},
                  {{{'e', "b", Edit, "./build", Deny}}, Edit, {"{P}/build"}, "deny e b"},
                  {{{'e', "b", Edit, "./build", Deny}}, Edit, {"buildx/y"}, "undecided"},
                  {{{'e', "b", Edit, "build/*", Deny}}, Edit, {"build/y"}, "deny e b"},
                  {{{'e', "r", Edit, "/", Deny}}, Edit, {"/usr/x"}, "deny e r"},
                  {{{'e', "r", Edit, "/*", Deny}}, Edit, {"/usr/x"}, "deny e r"},
                  {{{'e', "a", Edit, ".", Allow}}, Edit, {"src/a.c"}, "allow e a"},
                  {{{'e', "a", Edit, "*", Allow}}, Edit, {}, "allow e a"},
                  {{{'e', "a", Edit, "src", Allow}}, Edit, {}, "undecided"},
                  // A link inside the project to a denied folder.
                  {{{'e', "s", Edit, "~/.ssh", Deny}, {'e', "a", Edit, ".", Allow}}, Edit, {"link/id_rsa"}, "deny e s"},
                  {{{'e', "a", Edit, ".", Allow}}, Edit, {"link/id_rsa"}, "undecided"},
                  {{{'e', "a", Edit, ".", Allow}}, Edit, {"etc/passwd"}, "undecided"},
                  {{{'e', "x", Edit, "/etc", Deny}}, Edit, {"etc/passwd"}, "deny e x"},
                  {{{'e', "x", Folder, "*", Deny}}, Folder, {"link"}, "deny e x"},
                  {{{'e', "x", Folder, "*", Deny}}, Folder, {"etc"}, "deny e x"},
                  {{{'e', "x", Folder, "*", Deny}}, Folder, {"src"}, "undecided"},
                  {{{'e', "x", Folder, "*", Deny}}, Folder, {"src", "link"}, "deny e x"},
                  {{{'e', "s", Folder, "~/.ssh", Deny}}, Folder, {"link/*"}, "deny e s"},
                  // A new file under a linked folder.
                  {{{'e', "o", Edit, "{T}/outside", Deny}}, Edit, {"out/new/file.txt"}, "deny e o"},
                  {{{'e', "a", Edit, ".", Allow}}, Edit, {"out/new/file.txt"}, "undecided"},
                  {{{'e', "a", Edit, ".", Allow}}, Edit, {"dangling"}, "undecided"},
                  {{{'e', "a", Edit, ".", Allow}}, Edit, {"src/new.c"}, "allow e a"},
                  // Lexically outside whatever the folders are.
                  {{{'e', "a", Edit, ".", Allow}}, Edit, {"src/../../x"}, "undecided"},
                  {{{'e', "t", Edit, "{T}/x", Deny}}, Edit, {"a/../../x"}, "deny e t"},
                  {{{'e', "t", Edit, "{T}/outside", Deny}}, Edit, {"out/../../proj/src"}, "undecided"},
                  // A root that is empty or relative contains nothing.
                  {{{'e', "a", Edit, ".", Allow}, {'e', "d", Edit, ".", Deny}}, Edit, {"src/a.c"}, "undecided", ""},
                  {{{'e', "d", Edit, "src", Deny}}, Edit, {"src/a.c"}, "undecided", "rel"},
                  {{{'e', "d", Edit, "*", Deny}}, Edit, {"src/a.c"}, "deny e d", ""},
                  {{{'e', "a", Edit, "*", Allow}}, Edit, {"src/a.c"}, "undecided", ""},
                  {{{'e', "x", Folder, "*", Deny}}, Folder, {"."}, "deny e x", ""},
                  {{{'e', "x", Folder, "*", Deny}}, Folder, {"{P}/src"}, "deny e x", "rel"},
                  {{{'e', "s", Edit, "~/.ssh", Deny}}, Edit, {"{H}/.ssh/id_rsa"}, "deny e s", ""},
              });
}

// A repository may carry a link to a file not made yet: a write through it creates that file, so
// the rules judge that file, and a link whose end cannot be found meets every refusing rule.
TEST(PermissionPaths, DanglingLinksAreJudgedWhereTheWriteLands) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", tree.home.string());
    std::filesystem::create_symlink("../home/.ssh/newfile", tree.project / "dangle");
    std::filesystem::create_symlink("dangle", tree.project / "chain");
    std::filesystem::create_symlink("loop-b", tree.project / "loop-a");
    std::filesystem::create_symlink("loop-a", tree.project / "loop-b");
    std::filesystem::create_directory_symlink(tree.home / ".ssh", tree.top / "keys");
    std::filesystem::create_symlink("../keys/newfile", tree.project / "via");
    std::filesystem::create_symlink("src/soon.c", tree.project / "soon");
    const R deny_ssh{'e', "s", Edit, "~/.ssh", Deny};
    const R ask_ssh{'e', "k", Edit, "~/.ssh", Ask};
    const R allow_project{'e', "a", Edit, ".", Allow};
    const std::vector<D> edits_allowed = {{'e', Edit, Allow}};
    run(tree, {
                  {{deny_ssh}, Edit, {"dangle"}, "deny e s", "{P}", edits_allowed},
                  {{deny_ssh}, Edit, {"chain"}, "deny e s", "{P}", edits_allowed},
                  {{deny_ssh}, Edit, {"loop-a"}, "deny e s", "{P}", edits_allowed},
                  {{deny_ssh}, Edit, {"via"}, "deny e s", "{P}", edits_allowed},
                  {{deny_ssh}, Edit, {"{P}/chain"}, "deny e s", "{P}", edits_allowed},
                  {{deny_ssh}, Edit, {"src/a.c", "soon"}, "allow e -", "{P}", edits_allowed},
                  {{ask_ssh}, Edit, {"dangle"}, "ask", "{P}", edits_allowed},
                  {{ask_ssh}, Edit, {"loop-b"}, "ask", "{P}", edits_allowed},
                  {{{'e', "o", Edit, "{T}/outside", Deny}}, Edit, {"loop-a"}, "deny e o"},
                  {{{'e', "s", Folder, "~/.ssh", Deny}}, Folder, {"dangle"}, "deny e s"},
                  // Allowing follows the same target: both forms inside.
                  {{allow_project}, Edit, {"soon"}, "allow e a"},
                  {{allow_project}, Edit, {"dangle"}, "undecided"},
                  {{allow_project}, Edit, {"loop-a"}, "undecided"},
              });
    // With no home, "~" still denotes nothing, even for a path whose end cannot be found.
    ScopedEnv no_home("HOME", std::nullopt);
    run(tree, {{{deny_ssh}, Edit, {"loop-a"}, "allow e -", "{P}", edits_allowed}});
}

TEST(PermissionPaths, HomeUnsetMatchesNothing) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", std::nullopt);
    run(tree, {
                  {{{'e', "h", Edit, "~", Deny}}, Edit, {"{H}/notes.txt"}, "undecided"},
                  {{{'e', "h", Edit, "~/.ssh", Deny}}, Edit, {"{H}/.ssh/id_rsa"}, "undecided"},
                  {{{'e', "h", Edit, "{H}", Deny}}, Edit, {"~/notes.txt"}, "undecided"},
                  {{{'e', "h", Edit, "*", Deny}}, Edit, {"~/notes.txt"}, "deny e h"},
              });
    EXPECT_EQ(pattern_path(tree.project.string(), "~"), "");
}

TEST(PermissionPaths, PatternPath) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", tree.home.string() + "/");
    const std::string root = tree.project.string();
    struct Row {
        const char* text;
        std::string path;
    };
    const Row rows[] = {
        {"", root},
        {" * ", root},
        {"/", "/"},
        {"/**", "/"},
        {"~", tree.home.string()},
        {"~/", tree.home.string()},
        {"./src/", root + "/src"},
        {"src/./x/../y/*", root + "/src/y"},
        {"/a//b/", "/a/b"},
    };
    for (const Row& row : rows) EXPECT_EQ(pattern_path(root, row.text), row.path) << row.text;
    EXPECT_EQ(pattern_path("", "src"), "");
    EXPECT_EQ(pattern_path("rel", "."), "");
}

}  // namespace
}  // namespace morvellan_server::permissions
