// The decision, the hook's and the approvals' readings of it, suggestions and call comparison.
#include "permissions/decide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "permissions/kind_rules.h"
#include "persistence/store/store.h"
#include "rules_support.h"
#include "skills/skill_folders.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::permissions {
namespace {

using morvellan_test::ScopedEnv;
using test_rows::D;
using test_rows::R;
using test_rows::Tree;
using enum settings::PermissionKind;
using enum settings::Effect;

struct DecisionRow {
    const char* what;
    std::vector<R> rules;
    std::vector<D> defaults;
    PermissionCall call;
    std::string verdict;
    std::string hook;  // with asks allowed, then " / " and without
    std::optional<std::string> project = "p1";
};

TEST(PermissionDecision, EdgeRows) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", tree.home.string());
    const std::string root = tree.project.string();
    const std::vector<std::filesystem::path> skills = {tree.home / ".claude/skills"};
    const std::vector<DecisionRow> rows = {
        {.what = "deny everywhere beats ask in the project",
         .rules = {{'p', "a1", Command, "rm", Ask}, {'e', "d1", Command, "rm", Deny}},
         .call = {.resources = {"rm -rf x"}, .kind = Command},
         .verdict = "deny e d1",
         .hook = "deny e d1 / deny e d1"},
        {.what = "chat scope deny before everywhere deny",
         .rules = {{'e', "d2", Command, "rm", Deny}, {'p', "d1", Command, "rm", Deny}},
         .call = {.resources = {"rm x"}, .kind = Command},
         .verdict = "deny p:p1 d1",
         .hook = "deny p:p1 d1 / deny p:p1 d1"},
        {.what = "a project without an entry: everywhere only",
         .rules = {{'c', "c1", Command, "ls", Allow}, {'e', "e1", Command, "ls", Deny}},
         .defaults = {{'c', Command, Allow}},
         .call = {.resources = {"ls"}, .kind = Command},
         .verdict = "deny e e1",
         .hook = "deny e e1 / deny e e1",
         .project = "p2"},
        {.what = "no project: the chats scope",
         .rules = {{'c', "c1", Command, "ls", Allow}, {'p', "p1", Command, "ls", Deny}},
         .call = {.resources = {"ls"}, .kind = Command},
         .verdict = "allow c c1",
         .hook = "pass / pass",
         .project = std::nullopt},
        {.what = "the allow step fails on the second command",
         .rules = {{'e', "a", Command, "git status", Allow}},
         .call = {.resources = {"git status && rm x"}, .kind = Command},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "then the chat's default decides",
         .rules = {{'e', "a", Command, "git status", Allow}},
         .defaults = {{'p', Command, Deny}, {'e', Command, Allow}},
         .call = {.resources = {"git status && rm x"}, .kind = Command},
         .verdict = "deny p:p1 -",
         .hook = "deny p:p1 - / deny p:p1 -"},
        {.what = "a substitution is not allowed by the rule",
         .rules = {{'e', "a", Command, "ls", Allow}},
         .call = {.resources = {"ls $(rm x)"}, .kind = Command},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "but a default allow allows it",
         .rules = {{'e', "a", Command, "ls", Allow}},
         .defaults = {{'e', Command, Allow}},
         .call = {.resources = {"ls $(rm x)"}, .kind = Command},
         .verdict = "allow e -",
         .hook = "pass / pass"},
        {.what = "deny rules see the commands of a line not understood",
         .rules = {{'e', "d", Command, "rm", Deny}},
         .defaults = {{'e', Command, Allow}},
         .call = {.resources = {"ls $(x) ; rm y"}, .kind = Command},
         .verdict = "deny e d",
         .hook = "deny e d / deny e d"},
        {.what = "a folder call in the project skips every rule",
         .rules = {{'e', "d", Folder, "*", Deny}},
         .call = {.resources = {"src", root}, .kind = Folder},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "a folder call in a skill folder",
         .call = {.resources = {tree.home.string() + "/.claude/skills/s"}, .kind = Folder},
         .verdict = "allow e -",
         .hook = "pass / pass"},
        {.what = "deny rules still apply in a skill folder",
         .rules = {{'e', "d", Folder, "~/.claude", Deny}},
         .call = {.resources = {tree.home.string() + "/.claude/skills/s"}, .kind = Folder},
         .verdict = "deny e d",
         .hook = "deny e d / deny e d"},
        {.what = "an edit in a skill folder is not a read",
         .call = {.resources = {tree.home.string() + "/.claude/skills/s/x"}, .kind = Edit},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "a default ask is undecided",
         .defaults = {{'e', Edit, Ask}},
         .call = {.resources = {"src/a.c"}, .kind = Edit},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "the chat's default ask hides everywhere's deny",
         .defaults = {{'p', Edit, Ask}, {'e', Edit, Deny}},
         .call = {.resources = {"src/a.c"}, .kind = Edit},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "an ask rule asks unless asks are off",
         .rules = {{'e', "k", Web, "example.com", Ask}},
         .call = {.resources = {"https://example.com/"}, .kind = Web},
         .verdict = "ask",
         .hook = "ask / pass"},
        {.what = "an allow rule passes, never forces",
         .rules = {{'e', "a", Web, "example.com", Allow}},
         .call = {.resources = {"https://example.com/"}, .kind = Web},
         .verdict = "allow e a",
         .hook = "pass / pass"},
        {.what = "two URLs name the first one's rule",
         .rules = {{'p', "pa", Web, "a.com", Allow}, {'e', "eb", Web, "b.com", Allow}},
         .call = {.resources = {"https://a.com/", "https://b.com/"}, .kind = Web},
         .verdict = "allow p:p1 pa",
         .hook = "pass / pass"},
        {.what = "in the other order",
         .rules = {{'p', "pa", Web, "a.com", Allow}, {'e', "eb", Web, "b.com", Allow}},
         .call = {.resources = {"https://b.com/", "https://a.com/"}, .kind = Web},
         .verdict = "allow e eb",
         .hook = "pass / pass"},
        {.what = "one URL not allowed",
         .rules = {{'p', "pa", Web, "a.com", Allow}},
         .call = {.resources = {"https://a.com/", "https://c.com/"}, .kind = Web},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "an unreadable host is never allowed and always denied",
         .rules = {{'e', "a", Web, "*", Allow}, {'e', "d", Web, "good.com", Deny}},
         .call = {.resources = {"https://evil.com%2F.good.com/"}, .kind = Web},
         .verdict = "deny e d",
         .hook = "deny e d / deny e d"},
        {.what = "rules of other kinds do not count",
         .rules = {{'e', "d", Edit, "*", Deny}},
         .call = {.resources = {"ls"}, .kind = Command},
         .verdict = "undecided",
         .hook = "pass / pass"},
        {.what = "a line of assignments only is the target any",
         .rules = {{'e', "a", Command, "*", Allow}, {'e', "d", Command, "FOO", Deny}},
         .call = {.resources = {"FOO=1"}, .kind = Command},
         .verdict = "allow e a",
         .hook = "pass / pass"},
        {.what = "Monitor's command is a command",
         .rules = {{'e', "d", Command, "rm", Deny}},
         .call = {.resources = {"tail -f x | rm y"}, .kind = Command},
         .verdict = "deny e d",
         .hook = "deny e d / deny e d"},
    };
    for (const DecisionRow& row : rows) {
        const auto permissions = test_rows::settings_of(row.rules, row.defaults);
        EXPECT_EQ(test_rows::shown(decide(permissions, row.project, root, row.call, skills)), row.verdict) << row.what;
        settings::Settings copy;
        copy.permissions = permissions;
        copy.skillsDir = (tree.home / ".claude/skills").string();
        int reads = 0;
        const RuleSource source{.project_id =
                                    [&] {
                                        ++reads;
                                        return row.project;
                                    },
                                .settings =
                                    [&] {
                                        ++reads;
                                        return copy;
                                    }};
        const std::string hooks = test_rows::shown(hook_verdict(source, root, row.call, true)) + " / " +
                                  test_rows::shown(hook_verdict(source, root, row.call, false));
        EXPECT_EQ(hooks, row.hook) << row.what;
        const auto answer = answer_by_rules(source, root, row.call);
        const bool settled = row.verdict.starts_with("allow") || row.verdict.starts_with("deny");
        EXPECT_EQ(answer.has_value(), settled) << row.what;
        EXPECT_EQ(reads, 6) << "each source is read once per decision: " << row.what;
    }
}

class PermissionStore : public ::testing::Test {};

// The pair that reads the store: the chat's project picks the scope, a missing chat has none.
TEST_F(PermissionStore, ReadsTheChatAndTheSettings) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", tree.home.string());
    auto opened = persistence::store::open_store(morvellan_test::test_dir() / "data");
    MV_ASSERT_OK(opened);
    persistence::store::Store& store = **opened;
    types::Thread in_project;
    in_project.id = "t1";
    in_project.projectId = "p1";
    in_project.title = "t1";
    types::Thread loose = in_project;
    loose.id = "t2";
    loose.projectId = std::nullopt;
    MV_ASSERT_OK(store.insert_threads({in_project, loose}));
    MV_ASSERT_OK(store.update_settings([](settings::Settings& s) {
        s.permissions = test_rows::settings_of(
            {{'p', "pd", Command, "make", Deny}, {'c', "ca", Command, "make", Allow}}, {{'e', Command, Ask}});
    }));
    auto source_for = [&store](std::string chat) {
        return RuleSource{.project_id = [&store, chat]() -> std::optional<std::string> {
                              auto found = store.find_thread(chat);
                              return found ? found->projectId : std::nullopt;
                          },
                          .settings = [&store] { return store.read_settings(); }};
    };
    const PermissionCall make{.resources = {"make all"}, .kind = Command};
    const std::string root = tree.project.string();
    EXPECT_EQ(test_rows::shown(hook_verdict(source_for("t1"), root, make, true)), "deny p:p1 pd");
    EXPECT_EQ(answer_by_rules(source_for("t2"), root, make),
              (RuleAnswer{.rule = {.scope = settings::ChatsScope{}, .ruleId = "ca"}, .allow = true}));
    EXPECT_EQ(test_rows::shown(hook_verdict(source_for("gone"), root, make, true)), "pass");
    EXPECT_EQ(answer_by_rules(source_for("gone"), root, make)->rule.ruleId, "ca");
    const PermissionCall other{.resources = {"cc x.c"}, .kind = Command};
    EXPECT_FALSE(answer_by_rules(source_for("t1"), root, other));
}

TEST(PermissionOutputs, Suggestions) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", tree.home.string());
    const std::string root = tree.project.string();
    struct Row {
        PermissionCall call;
        std::vector<std::string> patterns;
    };
    const std::vector<Row> rows = {
        {{.resources = {"cd app && npm run build | tee log", "npm run x"}, .kind = Command}, {"cd", "npm run", "tee"}},
        {{.resources = {"ls", "ls $(rm x)"}, .kind = Command}, {}},
        {{.resources = {"FOO=1"}, .kind = Command}, {}},
        {{.resources = {"https://A.example.com/x", "https://a.example.com/y", "https://a%2F/"}, .kind = Web},
         {"a.example.com"}},
        {{.resources = {"files/read", "files_x", "git/log/x"}, .kind = Mcp}, {"files", "files_x", "git"}},
        {{.resources = {"screenshot", ""}, .kind = Screen}, {"screenshot"}},
        {{.resources = {"src/a.c", "build/x"}, .kind = Edit}, {"."}},
        {{.resources = {tree.home.string() + "/docs/plan.md"}, .kind = Edit}, {"~/docs"}},
        {{.resources = {tree.home.string() + "/plan.md"}, .kind = Edit}, {"~"}},
        {{.resources = {"~/docs"}, .kind = Folder}, {"~/docs"}},
        {{.resources = {"/usr/share/x.txt"}, .kind = Edit}, {"/usr/share"}},
        {{.resources = {"link/id_rsa"}, .kind = Edit}, {root + "/link"}},
    };
    for (const Row& row : rows) {
        std::string what;
        for (const auto& r : row.call.resources) what += r + " ";
        EXPECT_EQ(suggest_patterns(row.call, root), row.patterns) << what;
    }
}

TEST(PermissionOutputs, KindRulesOfAllowOnlySettingsAreEmpty) {
    const auto permissions = test_rows::settings_of(
        {{'e', "a", Command, "ls", Allow}, {'c', "b", Edit, "*", Allow}, {'p', "c", Web, "x.org", Allow}},
        {{'e', Edit, Allow}, {'c', Web, Ask}});
    EXPECT_TRUE(rules_by_kind(permissions, std::nullopt).empty());
    EXPECT_TRUE(rules_by_kind(permissions, "p1").empty());
}

TEST(PermissionOutputs, SameCall) {
    const Tree tree = Tree::make();
    ScopedEnv home("HOME", tree.home.string());
    const std::string root = tree.project.string();
    struct Row {
        PermissionCall stored;
        PermissionCall fresh;
        bool same;
    };
    const std::vector<Row> rows = {
        {{.resources = {"ls -a"}, .kind = Command}, {.resources = {}, .kind = Command}, true},
        {{.resources = {"ls -a"}, .kind = Command}, {.resources = {"ls  -a"}, .kind = Command}, true},
        {{.resources = {"ls -a"}, .kind = Command}, {.resources = {"ls -b"}, .kind = Command}, false},
        {{.resources = {"ls -a"}, .kind = Command}, {.resources = {"ls -a; ls -a"}, .kind = Command}, false},
        {{.resources = {"ls"}, .kind = Command}, {.resources = {"ls > x"}, .kind = Command}, true},
        {{.resources = {"ls -a"}, .kind = Command}, {.resources = {}, .kind = Edit}, false},
        {{.resources = {"src/a.c"}, .kind = Edit}, {.resources = {root + "/src/./a.c"}, .kind = Edit}, true},
        {{.resources = {"src/a.c"}, .kind = Edit}, {.resources = {"src/b.c"}, .kind = Edit}, false},
        {{.resources = {"https://X.org/a"}, .kind = Web}, {.resources = {"https://x.org/b"}, .kind = Web}, true},
        {{.resources = {"https://a%2F/"}, .kind = Web}, {.resources = {"https://a%2F/"}, .kind = Web}, false},
        {{.resources = {"files/read"}, .kind = Mcp}, {.resources = {"files_read"}, .kind = Mcp}, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PermissionCall::same_call(row.stored, row.fresh, root), row.same)
            << row.stored.resources.at(0) << " / " << (row.fresh.resources.empty() ? "" : row.fresh.resources[0]);
    }
}

TEST(PermissionOutputs, SkillFolders) {
    ScopedEnv home("HOME", "/home/ann");
    settings::Settings s;
    s.skillsDir = "  /data/skills ";
    const auto folders = skills::all_skill_folders(s, {"claude"});
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), "/data/skills");
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/home/ann/.config/opencode/.opencode/skills"), folders.end());
    ScopedEnv no_home("HOME", std::nullopt);
    s.skillsDir = std::nullopt;
    for (const auto& folder : skills::all_skill_folders(s, {"claude"}))
        EXPECT_FALSE(folder.string().starts_with("/home/ann"));
}

}  // namespace
}  // namespace morvellan_server::permissions
