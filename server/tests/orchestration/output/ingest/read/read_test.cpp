#include "orchestration/output/ingest/read/read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/claude/parse/stream.h"
#include "provider/turn/dispatch.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::orchestration::output::ingest::read {
namespace {

namespace fs = std::filesystem;
using provider::parsed::ApprovalRequest;
using provider::parsed::AutoResolved;
using provider::parsed::Target;
using settings::PermissionKind;
using types::AccessMode;
using types::AgentKind;

// home/proj is the project; beside it proj2 (a sibling sharing its name's start) and links out.
class AccessMode_ : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::weakly_canonical(morvellan_test::test_dir()) / "home";
        proj = home / "proj";
        fs::create_directories(proj / "sub");
        fs::create_directories(home / "proj2");
        std::ofstream(proj / "sub" / "f.txt") << "x";
        std::ofstream(proj / "\xff\xfe.txt") << "x";
        fs::create_symlink("/etc", proj / "etc");
        fs::create_symlink(home / "nowhere", proj / "dangle");
        fs::create_symlink(home / "proj2", proj / "\xff-out");
        fs::create_symlink(proj, home / "plink");
    }
    fs::path home, proj;
};

TEST_F(AccessMode_, InsideComparesRealPaths) {
    struct Case {
        std::string path;
        bool inside;
    };
    const std::string p = proj.string();
    const std::vector<Case> cases = {
        {p + "/sub/f.txt", true},
        {"sub/f.txt", true},
        {"~/proj/sub/f.txt", true},
        {"~/proj2/x", false},
        {p + "/sub/new.txt", true},             // a new file in an existing subfolder
        {p + "/missing/deeper/new.txt", true},  // through the nearest existing ancestor
        {p + "/missing/../../x", false},        // ".." past what exists
        {"a/../../x", false},
        {"sub/../ok.txt", true},  // ".." inside what exists
        {p + "/../proj2/x", false},
        {p + "2/x", false},          // shares the text, not the folder
        {p + "/etc/passwd", false},  // a link out of the project
        {p + "/etc/new-file", false},
        {p + "/dangle", false},       // a dangling link would write outside
        {p + "/\xff\xfe.txt", true},  // names that are not UTF-8
        {p + "/\xff\xfe-new.txt", true},
        {p + "/\xff-out/x", false},
        {p, true},
        {"", false},
        {std::string("sub/f\0x", 7), false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_inside({c.path}, p, home), c.inside) << c.path;
    EXPECT_TRUE(paths_inside({}, p, home));
    EXPECT_FALSE(paths_inside({p + "/sub/f.txt", "/tmp/x"}, p, home));
    EXPECT_FALSE(paths_inside({"~/proj/x"}, p, std::nullopt));
    EXPECT_FALSE(paths_inside({"x"}, (home / "gone").string(), home));
    // A project named through a link is the folder it names.
    EXPECT_TRUE(paths_inside({p + "/sub/f.txt"}, (home / "plink").string(), home));
}

struct ModeCase {
    AgentKind agent;
    AccessMode mode;
    std::optional<PermissionKind> kind;  // none: no target at all
    std::vector<std::string> paths;
    bool questions;
    bool resolved;
};

// The one event a line of the kind parses to, through a stand-in parser that yields it; without
// traits of its own the stand-in answers by the kind's rule.
ParsedEvent through_kind(AgentKind kind, const ParseContext& context, const ParsedEvent& event) {
    provider::turn::install(kind, {.parse_line = [&](const json::Value&, const ParseContext&, std::string_view) {
                                return std::vector<ParsedEvent>{event};
                            }});
    auto got = parse_agent_line(kind, json::Value::object(), context, "r");
    provider::turn::install(kind, {});
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? ParsedEvent(provider::parsed::SessionId{"none"}) : std::move(got[0]);
}

TEST_F(AccessMode_, RulesOverModesAndKinds) {
    using enum PermissionKind;
    const auto A = AgentKind::Claude, C = AgentKind::Codex, G = AgentKind::Antigravity, O = AgentKind::OpenCode,
               P = AgentKind::Api;
    const auto S = AccessMode::Supervised, E = AccessMode::AutoAcceptEdits, U = AccessMode::Auto,
               F = AccessMode::FullAccess;
    const std::string in = "~/proj/sub/f.txt", out = "/etc/passwd";
    const std::vector<ModeCase> cases = {
        {.agent = A, .mode = F, .resolved = true},  // answered past no rule: AutoResolved, screened
        {.agent = A, .mode = U},
        {.agent = A, .mode = S},
        {.agent = C, .mode = F},
        {.agent = A, .mode = F, .questions = true},
        {.agent = A, .mode = F, .kind = Edit, .paths = {out}, .questions = true},
        {.agent = O, .mode = F, .kind = Web, .paths = {out}, .questions = true},
        {.agent = A, .mode = F, .kind = Edit, .paths = {out}, .resolved = true},
        {.agent = A, .mode = F, .kind = Command, .paths = {"rm -rf /"}, .resolved = true},
        {.agent = A, .mode = E, .kind = Edit, .paths = {in}, .resolved = true},
        {.agent = A, .mode = E, .kind = Edit, .paths = {in, out}},
        {.agent = A, .mode = E, .kind = Edit, .resolved = true},
        {.agent = A, .mode = E, .kind = Folder, .paths = {in}, .resolved = true},
        {.agent = A, .mode = E, .kind = Edit, .paths = {proj.string() + "/etc/hosts"}},
        {.agent = A, .mode = E, .kind = Command, .paths = {in}},
        {.agent = A, .mode = E, .kind = Web, .paths = {in}},
        {.agent = A, .mode = S, .kind = Folder, .paths = {in}, .resolved = true},
        {.agent = A, .mode = S, .kind = Folder, .paths = {out}},
        {.agent = A, .mode = S, .kind = Edit, .paths = {in}},
        {.agent = A, .mode = U, .kind = Folder, .paths = {"sub"}, .resolved = true},
        {.agent = A, .mode = U, .kind = Folder, .paths = {"a/../../x"}},
        {.agent = A, .mode = U, .kind = Edit, .paths = {in}},
        {.agent = O, .mode = E, .kind = Web, .resolved = true},
        {.agent = O, .mode = E, .kind = Mcp, .resolved = true},
        {.agent = O, .mode = E, .kind = Edit, .paths = {out}, .resolved = true},
        {.agent = O, .mode = E, .kind = Command},
        {.agent = O, .mode = E, .kind = Folder, .paths = {in}},
        {.agent = O, .mode = S, .kind = Web, .resolved = true},
        {.agent = O, .mode = S, .kind = Mcp, .resolved = true},
        {.agent = O, .mode = S, .kind = Edit, .paths = {in}},
        {.agent = O, .mode = S, .kind = Command},
        {.agent = O, .mode = U, .kind = Command, .resolved = true},
        {.agent = O, .mode = U, .kind = Screen, .resolved = true},
        {.agent = O, .mode = U, .kind = Folder, .paths = {in}},
        {.agent = O, .mode = F, .kind = Folder, .paths = {out}, .resolved = true},
        {.agent = C, .mode = E, .kind = Edit, .paths = {in}},
        {.agent = C, .mode = U, .kind = Folder, .paths = {in}},
        {.agent = C, .mode = F, .kind = Edit, .paths = {out}, .resolved = true},
        {.agent = G, .mode = U, .kind = Edit, .paths = {in}},
        {.agent = G, .mode = F, .kind = Command, .resolved = true},
        {.agent = P, .mode = S, .kind = Web},
        {.agent = P, .mode = F, .kind = Edit, .paths = {out}, .resolved = true},
    };
    morvellan_test::ScopedEnv home_env("HOME", home.string());
    const std::string root = proj.string();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        ApprovalRequest request{.title = "t", .detail = "d", .replyKey = json::Value{{"id", 7}}};
        if (c.kind) request.target = Target{.kind = *c.kind, .items = c.paths};
        if (c.questions) request.questions.push_back({});
        const ParseContext context{.chat_id = "c", .project_folder = root, .access_mode = c.mode};
        const auto got = through_kind(c.agent, context, request);
        if (c.resolved) {
            const auto* resolved = std::get_if<AutoResolved>(&got);
            ASSERT_NE(resolved, nullptr) << "case " << i;
            EXPECT_EQ(resolved->title, "t");
            EXPECT_EQ(resolved->detail, "d");
            EXPECT_EQ(resolved->target, request.target);
            EXPECT_EQ(resolved->replyKey, request.replyKey);
        } else {
            EXPECT_EQ(got, provider::parsed::ParsedEvent(request)) << "case " << i;
        }
    }
    const ParseContext full{.project_folder = root, .access_mode = F};
    EXPECT_EQ(through_kind(A, full, provider::parsed::SessionId{"s"}),
              provider::parsed::ParsedEvent(provider::parsed::SessionId{"s"}));
}

// The real Claude parser from the table: a permission prompt for a new file in an existing
// subfolder, then one for a file behind the link to /etc, in auto-accept-edits mode.
TEST_F(AccessMode_, ParseAgentLineRunsTheKindsParserThenTheMode) {
    provider::turn::KindEntry claude;
    claude.parse_line = [](const json::Value& line, const ParseContext& context, std::string_view reply) {
        return provider::claude::parse::parse_line(line, context.project_folder, reply);
    };
    provider::turn::install(AgentKind::Claude, claude);
    const std::string root = proj.string();
    const auto write_request = [](const std::string& path) {
        json::Value line = {{"type", "control_request"},
                            {"request_id", "r1"},
                            {"request",
                             {{"subtype", "can_use_tool"},
                              {"tool_name", "Write"},
                              {"input", {{"file_path", path}, {"content", "x"}}}}}};
        return line;
    };
    const ParseContext context{.chat_id = "c", .project_folder = root, .access_mode = AccessMode::AutoAcceptEdits};
    auto events = parse_agent_line(AgentKind::Claude, write_request(root + "/sub/new.txt"), context, "m1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AutoResolved>(events[0]));
    events = parse_agent_line(AgentKind::Claude, write_request(root + "/etc/new.conf"), context, "m1");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ApprovalRequest>(events[0]));
    provider::turn::install(AgentKind::Claude, {});
}

// The description is replaced while a line is parsed, as an install on another thread would: the
// line's requests are still answered by the rule of the description whose parser read it.
TEST_F(AccessMode_, ALineIsAnsweredByTheRuleThatCameWithItsParser) {
    const auto events = [](const json::Value&, const ParseContext&, std::string_view) {
        ApprovalRequest asked{.title = "q", .target = Target{.kind = PermissionKind::Command}};
        asked.questions.push_back({});
        return std::vector<ParsedEvent>{
            provider::parsed::SessionId{"s"},
            ApprovalRequest{.title = "t", .target = Target{.kind = PermissionKind::Command}}, asked};
    };
    const auto rule = [](provider::turn::AutoAllow answer) {
        return provider::turn::KindTraits{
            .auto_allow = [answer](AccessMode, std::optional<PermissionKind>) { return answer; }};
    };
    provider::turn::KindEntry asking{.parse_line = events, .traits = rule(provider::turn::AutoAllow::Ask)};
    provider::turn::KindEntry allowing{
        .parse_line =
            [&](const json::Value& line, const ParseContext& context, std::string_view reply) {
                provider::turn::install(AgentKind::Claude, asking);
                return events(line, context, reply);
            },
        .traits = rule(provider::turn::AutoAllow::Allow)};
    provider::turn::install(AgentKind::Claude, allowing);
    const ParseContext context{.chat_id = "c", .project_folder = proj.string()};
    auto got = parse_agent_line(AgentKind::Claude, json::Value::object(), context, "m1");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], ParsedEvent(provider::parsed::SessionId{"s"}));
    EXPECT_TRUE(std::holds_alternative<AutoResolved>(got[1])) << "answered by the rule that came with the parser";
    EXPECT_TRUE(std::holds_alternative<ApprovalRequest>(got[2])) << "questions are always asked";
    got = parse_agent_line(AgentKind::Claude, json::Value::object(), context, "m1");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ApprovalRequest>(got[1])) << "the next line meets the new description";
    provider::turn::install(AgentKind::Claude, {});
}

}  // namespace
}  // namespace morvellan_server::orchestration::output::ingest::read
