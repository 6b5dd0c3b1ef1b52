// The 64 immediate commands as the page sees them: through the real table on a real server, each
// row's managed state and arguments in their order, its answer's form and each failure text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/after_turn/after_turn.h"
#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/pane.h"
#include "commands/process_census.h"
#include "commands/register.h"
#include "json/codec.h"
#include "logging/files/logs.h"
#include "logging/files/sink.h"
#include "logging/level.h"
#include "logging/thread_log/thread_log.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "settings/settings.h"
#include "shell/asset_scope.h"
#include "shell/exit_request.h"
#include "skills/skills.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "terminal/session/session.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"
#include "types/access_mode.h"
#include "types/project.h"
#include "types/thread.h"
#include "updates/updates.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using command_table::Arm;
using command_table::CommandTable;
using command_table::ManagedState;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The argument readers, by what a row declares.
enum class Type {
    Text,
    OptionalText,
    Truth,
    U16,
    U32,
    Texts,
    Attachments,
    Kind,
    Mode,
    Level,
    Settings,
    NewThread,
    Answers,
    Rule,
    Channel,
};

struct Param {
    std::string key;
    Type type;
};

struct Row {
    std::string command;
    std::vector<std::string> state;  // managed state in its order ("app" is always there)
    std::vector<Param> args;
};

// Every immediate command: its state and its arguments, in the order they are read.
const std::vector<Row>& rows() {
    using enum Type;
    static const std::vector<Row> all = {
        {"accept_file", {"server"}, {{"projectId", Text}, {"path", Text}}},
        {"add_project", {"server"}, {{"path", Text}}},
        {"allow_preview", {}, {{"path", Text}}},
        {"attachment_for_path", {}, {{"path", Text}}},
        {"cancel_turn", {"server"}, {{"threadId", Text}}},
        {"check_for_updates", {}, {}},
        {"checkpoints", {"server"}, {{"threadId", Text}}},
        {"clear_thread", {"server"}, {{"id", Text}}},
        {"create_folder", {"server"}, {{"projectId", Text}, {"name", Text}}},
        {"create_project", {"server"}, {{"parent", Text}, {"name", Text}}},
        {"create_thread", {"server"}, {{"request", NewThread}}},
        {"delete_thread", {"server"}, {{"id", Text}}},
        {"edit_queued",
         {"server"},
         {{"threadId", Text}, {"messageId", Text}, {"text", Text}, {"attachments", Attachments}}},
        {"get_collapsed", {"server"}, {}},
        {"get_last_thread", {"server"}, {}},
        {"get_settings", {"server"}, {}},
        {"get_thread", {"server"}, {{"id", Text}}},
        {"is_folder", {}, {{"path", Text}}},
        {"list_files", {"server"}, {{"projectId", Text}}},
        {"list_folders", {"server"}, {}},
        {"list_mcp_servers", {}, {}},
        {"list_plugins", {"server"}, {}},
        {"list_scheduled_tasks", {"server"}, {}},
        {"list_skills", {"server"}, {}},
        {"list_threads", {"server"}, {}},
        {"log_channels", {}, {}},
        {"log_renderer", {}, {{"level", Level}, {"message", Text}, {"threadId", OptionalText}}},
        {"mcp_tool_budget", {}, {}},
        {"relocate_project", {"server"}, {{"id", Text}, {"path", Text}}},
        {"remove_folder", {"server"}, {{"id", Text}}},
        {"remove_project", {"server"}, {{"id", Text}}},
        {"remove_queued", {"server"}, {{"threadId", Text}, {"messageId", Text}}},
        {"rename_folder", {"server"}, {{"id", Text}, {"name", Text}}},
        {"rename_project", {"server"}, {{"id", Text}, {"name", Text}}},
        {"rename_thread", {"server"}, {{"id", Text}, {"title", Text}}},
        {"reorder_threads", {"server"}, {{"ids", Texts}, {"folderId", OptionalText}}},
        {"respond_approval",
         {"server"},
         {{"threadId", Text}, {"approvalId", Text}, {"allow", Truth}, {"answers", Answers}, {"rule", Rule}}},
        {"restart_to_update", {"updates"}, {{"force", Truth}}},
        {"restore_checkpoint", {"server"}, {{"threadId", Text}, {"messageId", Text}}},
        {"revert_file", {"server"}, {{"projectId", Text}, {"path", Text}}},
        {"run_checks", {"server"}, {{"threadId", Text}, {"messageId", Text}}},
        {"save_pasted_image", {"server"}, {{"mimeType", Text}, {"data", Text}, {"name", OptionalText}}},
        {"save_pasted_text", {"server"}, {{"text", Text}}},
        {"save_settings", {"server"}, {{"settings", Settings}}},
        {"save_text_file", {"server"}, {{"path", Text}, {"text", Text}}},
        {"set_collapsed", {"server"}, {{"ids", Texts}}},
        {"set_last_thread", {"server"}, {{"id", Text}}},
        {"set_thread_access_mode", {"server"}, {{"id", Text}, {"mode", Mode}}},
        {"set_thread_archived", {"server"}, {{"id", Text}, {"archived", Truth}}},
        {"set_thread_effort", {"server"}, {{"id", Text}, {"effort", OptionalText}}},
        {"set_thread_model", {"server"}, {{"id", Text}, {"agent", Kind}, {"model", OptionalText}}},
        {"set_thread_plan_mode", {"server"}, {{"id", Text}, {"on", Truth}}},
        {"set_thread_role", {"server"}, {{"id", Text}, {"role", OptionalText}}},
        {"stop_subagent", {"server"}, {{"threadId", Text}, {"toolId", Text}}},
        {"terminal_attach", {"server"}, {{"id", U32}, {"onFrame", Channel}}},
        {"terminal_detach", {"server"}, {{"id", U32}, {"attachment", U32}}},
        {"terminal_list", {"server"}, {}},
        {"terminal_resize", {"server"}, {{"id", U32}, {"attachment", U32}, {"cols", U16}, {"rows", U16}}},
        {"terminal_write", {"server"}, {{"id", U32}, {"attachment", U32}, {"data", Text}}},
        {"unwatch_skills", {"server"}, {}},
        {"update_status", {"updates"}, {}},
        {"watch_agents", {"server"}, {{"onChange", Channel}}},
        {"watch_project", {"server"}, {{"projectId", Text}}},
        {"watch_skills", {"server"}, {{"onChange", Channel}}},
    };
    return all;
}

// A value each reader takes, for the arguments before the one under test.
Json good(Type type) {
    switch (type) {
        case Type::Text: return "x";
        case Type::OptionalText: return nullptr;
        case Type::Truth: return false;
        case Type::U16: return 80;
        case Type::U32: return 0;
        case Type::Texts:
        case Type::Attachments: return Json::array();
        case Type::Kind: return "claude";
        case Type::Mode: return "auto";
        case Type::Level: return "info";
        case Type::Settings: return Json::object();
        case Type::NewThread: return Json::parse(R"({"agent":"claude","accessMode":"auto","planMode":false})");
        case Type::Answers:
        case Type::Rule: return nullptr;
        case Type::Channel: return "__CHANNEL__:1";
    }
    return nullptr;
}

// A value each reader refuses, and the reader's cause for it.
std::pair<Json, std::string> bad(Type type) {
    switch (type) {
        case Type::Text:
        case Type::OptionalText: return {5, "invalid type: integer `5`, expected a string"};
        case Type::Truth: return {1, "invalid type: integer `1`, expected a boolean"};
        case Type::U16: return {70000, "invalid value: integer `70000`, expected u16"};
        case Type::U32: return {-1, "invalid value: integer `-1`, expected u32"};
        case Type::Texts: return {"x", "invalid type: string \"x\", expected a sequence"};
        case Type::Attachments: return {"x", "invalid type: string \"x\", expected a sequence at line 1 column 3"};
        case Type::Kind:
            return {"Claude",
                    "unknown variant `Claude`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, "
                    "`api`"};
        case Type::Mode:
            return {"Auto",
                    "unknown variant `Auto`, expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`"};
        case Type::Level:
            return {"warn",
                    "unknown variant `warn`, expected one of `off`, `error`, `warning`, `info`, `debug`, `trace`"};
        case Type::Settings: return {5, "invalid type: integer `5`, expected struct Settings at line 1 column 1"};
        case Type::NewThread: return {5, "invalid type: integer `5`, expected struct NewThread at line 1 column 1"};
        case Type::Answers: return {Json{{"q", "x"}}, "invalid type: string \"x\", expected a sequence"};
        case Type::Rule: return {5, "invalid type: integer `5`, expected struct RuleRef at line 1 column 1"};
        case Type::Channel: return {5, "invalid type: integer `5`, expected a string"};
    }
    return {nullptr, ""};
}

bool optional(Type type) { return type == Type::OptionalText || type == Type::Answers || type == Type::Rule; }

// "ok " and the JSON resolved, or "err " and the rejection's text.
std::string outcome(const Answer& a) {
    if (a.resolved) return "ok " + a.json;
    const Json text = Json::parse(a.json, nullptr, false);
    return "err " + (text.is_string() ? text.get<std::string>() : a.json);
}

// An answer's shape: an object's member names in their order, an array's first element.
std::string form(const Ordered& v) {
    if (v.is_object()) {
        std::string out = "{";
        for (auto it = v.begin(); it != v.end(); ++it) out += (out.size() > 1 ? "," : "") + it.key();
        return out + "}";
    }
    if (v.is_array()) return "[" + (v.empty() ? std::string() : form(v[0])) + "]";
    if (v.is_string()) return "text";
    if (v.is_number()) return "number";
    return v.dump();
}

std::string not_available(const std::string& command) { return "err " + command + " is not available yet"; }

// The real table with every group registered, over a server with a project in a git work tree
// ("p"), a chat in it with one message ("c"), a chat in no project ("loose") and a folder ("f").
class SynchronousCommands : public morvellan_test::OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        state_->manage(server_);
        state_->manage(updates_);
        MV_ASSERT_OK(register_commands(table_));
        dir_ = morvellan_test::test_dir();
        project_ = project("repo");
        ASSERT_EQ(std::system(("git init -q -b main " + (dir_ / "repo").string()).c_str()), 0);
        std::ofstream(dir_ / "repo" / "a.txt") << "a\n";
        std::ofstream(dir_ / "file.txt") << "f\n";
        MV_ASSERT_OK(server_->store->insert_threads(
            {morvellan_test::chat("c", 1000, 1, project_.id), morvellan_test::chat("loose", 2000, 0, std::nullopt)}));
        auto folder = ms::threads::ops::create_folder(*server_, project_.id, "Folder");
        MV_ASSERT_OK(folder);
        folder_ = folder->id;
    }
    void TearDown() override {
        ms::terminal::session::close_all(server_->terminals);
        OpsTest::TearDown();
    }

    Answer call(const std::string& command, const std::string& args, std::shared_ptr<ManagedState> state,
                const std::string& window = "main", const Pane* pane = nullptr) {
        command_table::Answers answers;
        command_table::Call c =
            command_table::make_call(command, args, command_table::AppHandle(std::move(state)), answers.resolver());
        c.view.window_label = window;
        if (pane != nullptr) c.view.page = pane->page();
        EXPECT_TRUE(table_.invoke_handler(std::move(c))) << command;
        EXPECT_TRUE(answers.wait_for(1)) << command;
        const auto got = answers.all();
        return got.empty() ? Answer{} : got[0].answer;
    }
    std::string run(const std::string& command, const std::string& args, const std::string& window = "main",
                    const Pane* pane = nullptr) {
        return outcome(call(command, args, state_, window, pane));
    }
    std::string run_json(const std::string& command, const Json& args, const std::string& window = "main",
                         const Pane* pane = nullptr) {
        return run(command, args.dump(), window, pane);
    }
    // The placeholders of a case filled: {dir} the test's folder, {p} the project's id, {f} the
    // folder's id, {nul} a NUL character.
    std::string fill(std::string text) const {
        const std::pair<std::string, std::string> marks[] = {
            {"{dir}", dir_.string()}, {"{p}", project_.id}, {"{f}", folder_}, {"{nul}", std::string(1, '\0')}};
        for (const auto& [mark, value] : marks) {
            for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                text.replace(at, mark.size(), value);
        }
        return text;
    }

    struct Case {
        std::string command, args;
        // "ok <json>", "err <text>", or "form <shape>" for a resolution of that shape.
        std::string want;
    };
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const std::string args = fill(c.args), want = fill(c.want);
            const Answer a = call(c.command, args, state_);
            if (want.starts_with("form ")) {
                EXPECT_TRUE(a.resolved) << c.command << " " << args << ": " << a.json;
                if (a.resolved) {
                    EXPECT_EQ("form " + form(Ordered::parse(a.json)), want) << c.command << " " << args;
                }
            } else {
                EXPECT_EQ(outcome(a), want) << c.command << " " << args;
            }
        }
    }
    bool landed(const std::string& command) { return run(command, "{}") != not_available(command); }

    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<updates::Updates> updates_ = std::make_shared<updates::Updates>();
    CommandTable table_;
    fs::path dir_;
    ms::types::Project project_;
    std::string folder_;
};

TEST_F(SynchronousCommands, EveryRowIsImmediateAndAnswersWithItsBody) {
    std::set<std::string> names;
    for (const command_table::CommandName& n : command_table::command_names())
        if (n.arm == Arm::Immediate) names.insert(std::string(n.name));
    std::set<std::string> listed;
    for (const Row& row : rows()) listed.insert(row.command);
    EXPECT_EQ(names, listed);
    std::vector<std::string> placeholders;
    for (const Row& row : rows())
        if (!landed(row.command)) placeholders.push_back(row.command);
    EXPECT_EQ(placeholders, std::vector<std::string>{});
}

// The task table too: with no managed state a row with a body is refused for its state or its first
// argument, or answers; none is left on the placeholder.
TEST_F(SynchronousCommands, EveryTaskRowHasItsBody) {
    const auto nothing = std::make_shared<ManagedState>();
    std::vector<std::string> placeholders;
    for (const command_table::CommandName& n : command_table::command_names()) {
        if (n.arm != Arm::Task) continue;
        const std::string name(n.name);
        if (outcome(call(name, "{}", nothing)) == not_available(name)) placeholders.push_back(name);
    }
    EXPECT_EQ(placeholders, std::vector<std::string>{});
}

TEST_F(SynchronousCommands, StateIsReadBeforeArgumentsAndArgumentsInTheirOrder) {
    for (const Row& row : rows()) {
        const std::string cmd = row.command;
        // Every argument refused: the first managed state is missing, or the first argument fails.
        Json all_bad = Json::object();
        for (const Param& p : row.args) all_bad[p.key] = bad(p.type).first;
        const std::string unmanaged = outcome(call(cmd, all_bad.dump(), std::make_shared<ManagedState>()));
        if (!row.state.empty()) {
            EXPECT_EQ(unmanaged, "err state not managed for field `" + row.state[0] + "` on command `" + cmd +
                                     "`. You must call `.manage()` before using this command")
                << cmd;
        } else if (!row.args.empty()) {
            EXPECT_TRUE(unmanaged.starts_with("err invalid args `" + row.args[0].key + "`"))
                << cmd << ": " << unmanaged;
        }
        // Argument i refused with the ones before it good and the ones after it bad: the text names
        // argument i, so the later ones were not read and the body did not run.
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            Json args = Json::object();
            for (std::size_t j = 0; j < row.args.size(); ++j)
                args[row.args[j].key] = j < i ? good(row.args[j].type) : bad(row.args[j].type).first;
            const std::string key = row.args[i].key;
            const std::string invalid = "err invalid args `" + key + "` for command `" + cmd + "`: ";
            EXPECT_EQ(run_json(cmd, args), invalid + bad(row.args[i].type).second) << cmd << " " << args.dump();
            if (optional(row.args[i].type)) continue;
            args.erase(key);
            EXPECT_EQ(run_json(cmd, args), invalid + "command " + cmd + " missing required key " + key)
                << cmd << " " << args.dump();
        }
    }
}

TEST_F(SynchronousCommands, ChatRows) {
    start_agent("c", false);
    check({
        {"list_threads", "{}",
         "form [" + form(Ordered::parse(run_json("get_thread", Json{{"id", "c"}}).substr(3))) + "]"},
        {"get_thread", R"({"id":"nope"})", "err Chat not found"},
        {"create_thread", R"({"request":{"projectId":"nope","agent":"claude","accessMode":"auto","planMode":false}})",
         "err unknown project nope"},
        {"rename_thread", R"({"id":"c","title":"  "})", "err Name can't be empty"},
        {"rename_thread", R"({"id":"nope","title":"T"})", "err Chat not found"},
        {"rename_thread", R"({"id":"c","title":"T"})", "ok null"},
        {"reorder_threads", R"({"ids":["loose","c"],"folderId":"nope"})", "err unknown folder nope"},
        {"reorder_threads", R"({"ids":["loose","c"],"folderId":"{f}"})", "ok null"},
        {"reorder_threads", R"({"ids":["loose","c"]})", "ok null"},
        {"set_thread_model", R"({"id":"nope","agent":"codex"})", "err Chat not found"},
        {"set_thread_model", R"({"id":"c","agent":"codex"})",
         "err The agent can't change after the conversation has started"},
        {"set_thread_model", R"({"id":"c","agent":{"claude":null},"model":"m"})", "ok null"},
        {"set_thread_effort", R"({"id":"nope","effort":"high"})", "err Chat not found"},
        {"set_thread_effort", R"({"id":"c","effort":"high"})", "ok null"},
        {"set_thread_plan_mode", R"({"id":"nope","on":true})", "err Chat not found"},
        {"set_thread_plan_mode", R"({"id":"c","on":true})", "ok null"},
        {"set_thread_archived", R"({"id":"nope","archived":true})", "err Chat not found"},
        {"set_thread_archived", R"({"id":"loose","archived":false})", "ok null"},
        {"set_thread_role", R"({"id":"nope","role":"reviewer"})", "ok null"},
        {"set_thread_role", R"({"id":"loose"})", "ok null"},
        {"get_last_thread", "{}", "ok null"},
        {"set_last_thread", R"({"id":"loose"})", "ok null"},
        {"get_last_thread", "{}", R"(ok "loose")"},
        {"get_collapsed", "{}", "ok []"},
        {"set_collapsed", R"({"ids":["b","a"]})", "ok null"},
        {"get_collapsed", "{}", R"(ok ["b","a"])"},
        {"checkpoints", R"({"threadId":"nope"})", "ok []"},
        {"checkpoints", R"({"threadId":"loose"})", "ok []"},
        {"restore_checkpoint", R"({"threadId":"c","messageId":"c-m0"})",
         "err Stop the running turn before restoring a checkpoint"},
        {"restore_checkpoint", R"({"threadId":"nope","messageId":"m"})", "err Only project tasks have checkpoints"},
        {"restore_checkpoint", R"({"threadId":"loose","messageId":"m"})", "err Only project tasks have checkpoints"},
        {"cancel_turn", R"({"threadId":"nope"})", "ok null"},
        {"edit_queued", R"({"threadId":"nope","messageId":"m","text":"t","attachments":[]})", "err Chat not found"},
        {"edit_queued", R"({"threadId":"c","messageId":"c-m0","text":"t","attachments":[]})",
         "err That message is no longer queued"},
        {"remove_queued", R"({"threadId":"nope","messageId":"m"})", "err Chat not found"},
        {"remove_queued", R"({"threadId":"c","messageId":"none"})", "ok null"},
        {"remove_queued", R"({"threadId":"c","messageId":"c-m0"})", "err That message has already been sent"},
        {"stop_subagent", R"({"threadId":"nope","toolId":"t"})", "err This turn is no longer running"},
        {"run_checks", R"({"threadId":"nope","messageId":"m"})", "ok null"},
        {"delete_thread", R"({"id":"nope"})", "ok null"},
        {"clear_thread", R"({"id":"loose"})", "ok null"},
    });
    const std::string created =
        run("create_thread", R"({"request":{"agent":"claude","accessMode":"full-access","planMode":false}})");
    ASSERT_TRUE(created.starts_with("ok ")) << created;
    const Json thread = Json::parse(created.substr(3));
    EXPECT_EQ(thread["title"], "New chat");
    EXPECT_EQ(thread["accessMode"], "full-access");
    EXPECT_EQ(form(Ordered::parse(created.substr(3))),
              form(Ordered::parse(run_json("get_thread", Json{{"id", "c"}}).substr(3))));
    // Checks that already run for a reply refuse a second start.
    auto running = ms::checks::after_turn::claim_running("m1");
    ASSERT_TRUE(running);
    EXPECT_EQ(run("run_checks", R"({"threadId":"c","messageId":"m1"})"),
              "err The checks are still running for this reply.");
}

TEST_F(SynchronousCommands, TheAccessModeAnswersAndRuleReaders) {
    const std::string mode = "err invalid args `mode` for command `set_thread_access_mode`: ";
    const std::string answers = "err invalid args `answers` for command `respond_approval`: ";
    const std::string rule = "err invalid args `rule` for command `respond_approval`: ";
    const std::string mode_words = "expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`";
    // An approval that no chat waits on: a value the readers took reaches the body, and its text.
    const std::string body = run("respond_approval", R"({"threadId":"c","approvalId":"none","allow":true})");
    EXPECT_EQ(body, "err This request was already answered");
    check({
        {"set_thread_access_mode", R"({"id":"c","mode":"auto"})", "ok null"},
        {"set_thread_access_mode", R"({"id":"c","mode":{"auto":null}})", "ok null"},
        {"set_thread_access_mode", R"({"id":"c","mode":"full-access"})", "ok null"},
        {"set_thread_access_mode", R"({"id":"nope","mode":"auto"})", "err Chat not found"},
        {"set_thread_access_mode", R"({"id":"c","mode":"Auto"})", mode + "unknown variant `Auto`, " + mode_words},
        {"set_thread_access_mode", R"({"id":"c","mode":"full_access"})",
         mode + "unknown variant `full_access`, " + mode_words},
        {"set_thread_access_mode", R"({"id":"c","mode":null})", mode + "invalid type: null, expected string or map"},
        {"set_thread_access_mode", R"({"id":"c","mode":{"auto":null,"full-access":null}})",
         mode + "invalid value: map, expected map with a single key"},
        {"set_thread_access_mode", R"({"id":"c","mode":{"Auto":null}})",
         mode + "unknown variant `Auto`, " + mode_words},
        {"set_thread_access_mode", R"({"id":"c","mode":5})",
         mode + "invalid type: integer `5`, expected string or map"},
        {"set_thread_access_mode", R"({"id":"c"})", mode + "command set_thread_access_mode missing required key mode"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"answers":{"q":"x"}})",
         answers + "invalid type: string \"x\", expected a sequence"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"answers":{"q":[1]}})",
         answers + "invalid type: integer `1`, expected a string"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"answers":["a"]})",
         answers + "invalid type: sequence, expected a map"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"answers":{"q":["a"]}})", body},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"answers":null,"rule":null})", body},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"rule":{"scope":{"type":"chats"}}})",
         body},
        {"respond_approval",
         R"({"threadId":"c","approvalId":"none","allow":true,"rule":{"scope":{"type":"everywhere"},"ruleId":null}})",
         body},
        {"respond_approval",
         R"({"threadId":"c","approvalId":"none","allow":true,"rule":[{"type":"project","projectId":"p"},"r"]})", body},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"rule":[{"type":"chats"},null]})",
         body},
        {"respond_approval",
         R"({"threadId":"c","approvalId":"none","allow":true,"rule":{"scope":{"type":"chats"},"ruleId":5}})",
         rule + "invalid type: integer `5`, expected a string at line 1 column 36"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"rule":{"ruleId":"r"}})",
         rule + "missing field `scope` at line 1 column 14"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"rule":[{"type":"chats"}]})", body},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"rule":[{"type":"chats"},null,"r"]})",
         rule + "trailing characters at line 1 column 24"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"rule":[]})",
         rule + "invalid length 0, expected struct RuleRef with 2 elements at line 1 column 2"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"answers":5})",
         answers + "invalid type: integer `5`, expected a map"},
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":true,"rule":"chats"})",
         rule + "invalid type: string \"chats\", expected struct RuleRef at line 1 column 7"},
        // `allow` refused: `answers` and `rule`, bad too, are never read.
        {"respond_approval", R"({"threadId":"c","approvalId":"none","allow":1,"answers":{"q":"x"},"rule":5})",
         "err invalid args `allow` for command `respond_approval`: invalid type: integer `1`, expected a boolean"},
    });
    EXPECT_EQ(server_->store->find_thread("c")->accessMode, ms::types::AccessMode::FullAccess);
}

TEST_F(SynchronousCommands, ProjectAndFolderRows) {
    fs::create_directories(dir_ / "taken");
    std::ofstream(dir_ / "taken" / "x") << "x";
    fs::create_directories(dir_ / "plain");
    // The project operations give the system's text alone.
    const std::string missing = "No such file or directory";
    check({
        {"list_files", R"({"projectId":"nope"})", "err unknown project nope"},
        {"list_files", R"({"projectId":"{p}"})", R"(ok ["a.txt"])"},
        {"add_project", R"({"path":"{dir}/none"})", "err Cannot open {dir}/none: " + missing},
        {"add_project", R"({"path":"{dir}/file.txt"})", "err {dir}/file.txt is not a folder"},
        {"add_project", R"({"path":"{dir}/plain"})", "form {id,name,path}"},
        {"create_project", R"({"parent":"{dir}","name":"a/b"})", "err Project name must be a single folder name"},
        {"create_project", R"({"parent":"{dir}","name":"taken"})", "err {dir}/taken already exists and is not empty"},
        {"create_project", R"({"parent":"{dir}/none/deeper","name":"n"})",
         "err Cannot open {dir}/none/deeper: " + missing},
        {"create_project", R"({"parent":"{dir}","name":"made"})", "form {id,name,path}"},
        {"rename_project", R"({"id":"{p}","name":" "})", "err Name can't be empty"},
        {"rename_project", R"({"id":"nope","name":"N"})", "err unknown project nope"},
        {"rename_project", R"({"id":"{p}","name":"N"})", "ok null"},
        {"relocate_project", R"({"id":"{p}","path":"{dir}/none"})", "err Cannot open {dir}/none: " + missing},
        {"relocate_project", R"({"id":"{p}","path":"{dir}/file.txt"})", "err {dir}/file.txt is not a folder"},
        {"relocate_project", R"({"id":"nope","path":"{dir}/taken"})", "err unknown project nope"},
        {"relocate_project", R"({"id":"{p}","path":"{dir}/plain"})", "err {dir}/plain is already the folder of plain"},
        {"list_folders", "{}", "form [{id,projectId,name}]"},
        {"create_folder", R"({"projectId":"nope","name":"F"})", "err unknown project nope"},
        {"create_folder", R"({"projectId":"{p}","name":"  "})", "err Name can't be empty"},
        {"create_folder", R"({"projectId":"{p}","name":"G"})", "form {id,projectId,name}"},
        {"rename_folder", R"({"id":"{f}","name":""})", "err Name can't be empty"},
        {"rename_folder", R"({"id":"nope","name":"F"})", "err unknown folder nope"},
        {"rename_folder", R"({"id":"{f}","name":"F2"})", "ok null"},
        {"remove_folder", R"({"id":"nope"})", "err unknown folder nope"},
        {"remove_folder", R"({"id":"{f}"})", "ok null"},
        {"remove_project", R"({"id":"nope"})", "ok null"},
    });
    // A turn of one of the project's chats runs: its folder stays.
    start_agent("c", false);
    EXPECT_EQ(run("relocate_project", fill(R"({"id":"{p}","path":"{dir}/taken"})")),
              "err Stop this project's running tasks before changing its folder");
    // Outside a git work tree the listing is empty.
    const std::string plain = run("add_project", fill(R"({"path":"{dir}/plain"})"));
    const std::string id = Json::parse(plain.substr(3))["id"];
    EXPECT_EQ(run_json("list_files", Json{{"projectId", id}}), "ok []");
    EXPECT_EQ(run_json("remove_project", Json{{"id", id}}), "ok null");
}

TEST_F(SynchronousCommands, APathHoldingNulIsRefusedBeforeTheDiskIsTouched) {
    // "{dir}/x\0y" would reach the system as "{dir}/x": that folder exists, so a cut path would act.
    fs::create_directories(dir_ / "x");
    const std::string cut = fill(R"("{dir}/x\u0000y")");
    const std::string text = fill("{dir}/x{nul}y") + ": the path holds a NUL character";
    struct Nul {
        std::string command, args;
    };
    const Nul rows_with_a_path[] = {
        {"add_project", R"({"path":)" + cut + "}"},
        {"create_project", R"({"parent":)" + cut + R"(,"name":"n"})"},
        {"relocate_project", R"({"id":")" + project_.id + R"(","path":)" + cut + "}"},
        {"attachment_for_path", R"({"path":)" + cut + "}"},
        {"revert_file", R"({"projectId":")" + project_.id + R"(","path":)" + cut + "}"},
        {"accept_file", R"({"projectId":")" + project_.id + R"(","path":)" + cut + "}"},
        {"save_text_file", R"({"path":)" + cut + R"(,"text":"t"})"},
        {"allow_preview", R"({"path":)" + cut + "}"},
    };
    for (const Nul& row : rows_with_a_path) {
        EXPECT_EQ(run(row.command, row.args), "err " + text) << row.command;
    }
    EXPECT_EQ(run("is_folder", R"({"path":)" + cut + "}"), "ok false");
    EXPECT_EQ(run("is_folder", R"({"path":"a\u0000b"})"), "ok false");
    EXPECT_EQ(server_->store->read_settings().projects.size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "x" / "n"));
    EXPECT_TRUE(fs::is_empty(dir_ / "x"));
}

TEST_F(SynchronousCommands, ProjectFileRows) {
    fs::create_directories(dir_ / "plain");
    std::ofstream(dir_ / "plain" / "p.txt") << "p\n";
    const std::string plain = ms::threads::ops::add_project(*server_, (dir_ / "plain").string())->id;
    const std::string outside = "err Path is outside the project";
    check({
        {"accept_file", R"({"projectId":"nope","path":"a.txt"})", "err unknown project nope"},
        {"accept_file", R"({"projectId":"{p}","path":"../file.txt"})", outside},
        {"accept_file", R"({"projectId":"{p}","path":"/etc/passwd"})", outside},
        {"accept_file", R"({"projectId":"{p}","path":"none.txt"})",
         "err git add -- none.txt: fatal: pathspec 'none.txt' did not match any files"},
        {"accept_file", R"({"projectId":")" + plain + R"(","path":"p.txt"})",
         "err git add -- p.txt: fatal: not a git repository (or any of the parent directories): .git"},
        {"accept_file", R"({"projectId":"{p}","path":"a.txt"})", "ok null"},
        {"revert_file", R"({"projectId":"nope","path":"a.txt"})", "err unknown project nope"},
        {"revert_file", R"({"projectId":"{p}","path":"../file.txt"})", outside},
        {"revert_file", R"({"projectId":"{p}","path":"gone.txt"})",
         "err gone.txt: No such file or directory (os error 2)"},
        {"revert_file", R"({"projectId":"{p}","path":"a.txt"})", "ok null"},
        {"save_text_file", R"({"path":"{dir}/saved.txt","text":"saved"})", "ok null"},
        {"save_text_file", R"({"path":"{dir}/none/x.txt","text":"x"})", "err No such file or directory (os error 2)"},
        {"save_text_file", R"({"path":"{dir}/plain","text":"x"})", "err Is a directory (os error 21)"},
        {"allow_preview", R"({"path":"{dir}/file.txt"})", "err This window serves no local files"},
    });
    // Staged, then taken out of the index and deleted: the file had no commit to go back to.
    EXPECT_FALSE(fs::exists(dir_ / "repo" / "a.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "file.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "none"));
    EXPECT_EQ(morvellan_test::read_file(dir_ / "saved.txt"), "saved");
    state_->manage(std::make_shared<shell::AssetScope>());
    check({
        {"allow_preview", R"({"path":"{dir}/file.txt"})", "ok null"},
        {"allow_preview", R"({"path":"{dir}/none.png"})", "err {dir}/none.png is no longer there"},
        {"allow_preview", R"({"path":"{dir}/plain"})", "err {dir}/plain is no longer there"},
    });
}

TEST_F(SynchronousCommands, PastedAttachmentRows) {
    check({
        {"save_pasted_text", R"({"text":"pasted"})", "form {kind,path,name}"},
        {"save_pasted_image", R"({"mimeType":"image/png","data":"QQ==","name":"shot.png"})", "form {kind,path,name}"},
        {"save_pasted_image", R"({"mimeType":"image/bmp","data":"QQ=="})", "err Can't attach a image/bmp image"},
        {"save_pasted_image", R"({"mimeType":"image/png","data":"QQ"})",
         "err Pasted image is not valid base64: Invalid padding"},
    });
    const Json text = Json::parse(run("save_pasted_text", R"({"text":"t"})").substr(3));
    EXPECT_EQ(text["kind"], "file");
    EXPECT_EQ(text["name"], "Pasted text.txt");
    EXPECT_EQ(fs::path(text["path"].get<std::string>()).parent_path(), server_->pasted_dir);
    const Json image =
        Json::parse(run("save_pasted_image", R"({"mimeType":"image/gif","data":"QQ==","name":"a/b.gif"})").substr(3));
    EXPECT_EQ(image["kind"], "image");
    EXPECT_EQ(image["name"], "b.gif");
    // A file where the pasted folder should be: the system's own text, for both.
    fs::remove_all(server_->pasted_dir);
    std::ofstream(server_->pasted_dir) << "x";
    check({
        {"save_pasted_text", R"({"text":"x"})", "err Not a directory (os error 20)"},
        {"save_pasted_image", R"({"mimeType":"image/png","data":"QQ=="})", "err Not a directory (os error 20)"},
    });
}

TEST_F(SynchronousCommands, TheTaskRowsThatNameAPathRefuseOneHoldingNul) {
    // Each cut text names something that exists or could be written: a.txt, {dir}/x, {dir}/out.zip.
    fs::create_directories(dir_ / "x");
    const std::string inside = R"("a.txt\u0000y")", outside = fill(R"("{dir}/x\u0000y")");
    const std::string zip = fill(R"("{dir}/out.zip\u0000y")");
    const std::string p = R"("projectId":")" + project_.id + R"(",)";
    const struct {
        std::string command, args, path;
    } rows_with_a_path[] = {
        {"read_file", "{" + p + R"("path":)" + inside + "}", "a.txt{nul}y"},
        {"git_file_diff", "{" + p + R"("path":)" + inside + "}", "a.txt{nul}y"},
        {"turn_file_diff", "{" + p + R"("turn":["0","1"],"path":)" + inside + "}", "a.txt{nul}y"},
        {"open_file", "{" + p + R"("path":)" + inside + "}", "a.txt{nul}y"},
        {"open_in_editor", "{" + p + R"("path":)" + inside + "}", "a.txt{nul}y"},
        {"reveal_file", R"({"path":)" + outside + "}", "{dir}/x{nul}y"},
        {"import_background_image", R"({"path":)" + outside + "}", "{dir}/x{nul}y"},
        {"export_logs", R"({"path":)" + zip + "}", "{dir}/out.zip{nul}y"},
    };
    for (const auto& row : rows_with_a_path) {
        ASSERT_EQ(table_.arm_of(row.command), Arm::Task) << row.command;
        EXPECT_EQ(run(row.command, row.args), "err " + fill(row.path) + ": the path holds a NUL character")
            << row.command;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out.zip"));
    EXPECT_TRUE(fs::is_empty(dir_ / "x"));
}

TEST_F(SynchronousCommands, IsFolderAndAttachmentForPath) {
    fs::create_directories(dir_ / "d");
    std::ofstream(dir_ / "d" / "Pic.PNG") << "x";
    fs::create_symlink(dir_ / "d", dir_ / "to-d");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    const std::string missing = "No such file or directory (os error 2)";
    check({
        {"is_folder", R"({"path":"{dir}/d"})", "ok true"},
        {"is_folder", R"({"path":"{dir}/to-d"})", "ok true"},
        {"is_folder", R"({"path":"{dir}/file.txt"})", "ok false"},
        {"is_folder", R"({"path":"{dir}/none"})", "ok false"},
        {"is_folder", R"({"path":"{dir}/dangling"})", "ok false"},
        {"is_folder", R"({"path":"{dir}/fifo"})", "ok false"},
        {"is_folder", R"({"path":""})", "ok false"},
        {"is_folder", R"({"path":"/etc"})", "ok true"},
        {"attachment_for_path", R"({"path":"{dir}/d"})", R"(ok {"kind":"folder","path":"{dir}/d","name":"d"})"},
        {"attachment_for_path", R"({"path":"{dir}/to-d/"})",
         R"(ok {"kind":"folder","path":"{dir}/to-d/","name":"to-d"})"},
        {"attachment_for_path", R"({"path":"{dir}/d/Pic.PNG"})",
         R"(ok {"kind":"image","path":"{dir}/d/Pic.PNG","name":"Pic.PNG"})"},
        {"attachment_for_path", R"({"path":"{dir}/file.txt"})",
         R"(ok {"kind":"file","path":"{dir}/file.txt","name":"file.txt"})"},
        {"attachment_for_path", R"({"path":"{dir}/fifo"})", R"(ok {"kind":"file","path":"{dir}/fifo","name":"fifo"})"},
        {"attachment_for_path", R"({"path":"{dir}/none"})", "err {dir}/none: " + missing},
        {"attachment_for_path", R"({"path":"{dir}/dangling"})", "err {dir}/dangling: " + missing},
        {"attachment_for_path", R"({"path":"/"})", R"(ok {"kind":"folder","path":"/","name":"/"})"},
    });
    // Neither needs managed state: both answer before the server is registered.
    const auto empty = std::make_shared<ManagedState>();
    EXPECT_EQ(outcome(call("attachment_for_path", fill(R"({"path":"{dir}/file.txt"})"), empty)),
              fill(R"(ok {"kind":"file","path":"{dir}/file.txt","name":"file.txt"})"));
    EXPECT_EQ(outcome(call("is_folder", fill(R"({"path":"{dir}/d"})"), empty)), "ok true");
}

TEST_F(SynchronousCommands, SettingsUpdatesMcpAndListingRows) {
    const std::string settings = ms::json::to_text(server_->store->read_settings());
    check({
        {"get_settings", "{}", "ok " + settings},
        {"save_settings", R"({"settings":{"onboarded":true}})", "ok null"},
        {"list_plugins", "{}", "ok []"},
        {"list_scheduled_tasks", "{}", "ok []"},
        {"list_mcp_servers", "{}", "ok []"},
        {"mcp_tool_budget", "{}", "form number"},
        {"update_status", "{}", "form {currentVersion,canInstall,state,notes}"},
        {"restart_to_update", R"({"force":false})", R"(ok {"result":"nothing"})"},
        {"check_for_updates", "{}", "ok null"},
        {"check_for_updates", "{}", "ok null"},
    });
    ms::settings::Settings want;
    want.onboarded = true;
    want.projects = server_->store->read_settings().projects;
    EXPECT_EQ(run("get_settings", "{}"), "ok " + ms::json::to_text(server_->store->read_settings()));
    EXPECT_TRUE(server_->store->read_settings().onboarded);
    EXPECT_EQ(run("get_settings", "{}"), "ok " + ms::json::to_text(want));
    // The settings answer before the update record is registered; the update rows do not.
    auto only_server = std::make_shared<ManagedState>();
    only_server->manage(server_);
    EXPECT_TRUE(outcome(call("get_settings", "{}", only_server)).starts_with("ok {"));
    EXPECT_EQ(outcome(call("update_status", "{}", only_server)),
              "err state not managed for field `updates` on command `update_status`. You must call `.manage()` "
              "before using this command");
}

TEST_F(SynchronousCommands, RestartToUpdateWithAnUpdateReady) {
    int asked = 0;
    state_->manage(std::make_shared<shell::ExitRequest>(shell::ExitRequest{[&] { ++asked; }}));
    {
        std::lock_guard lock(updates_->state_lock);
        updates_->state = updates::Ready{"99.0.0"};
    }
    // No turn runs: the restart is asked for at once.
    EXPECT_EQ(run("restart_to_update", R"({"force":false})"), R"(ok {"result":"restarting"})");
    EXPECT_EQ(asked, 1);
    asked = 0;
    updates_->restart = false;
    // One turn runs: without force the application keeps running.
    start_agent("c", false);
    EXPECT_EQ(run("restart_to_update", R"({"force":false})"), R"(ok {"result":"busy","running":1})");
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(updates_->restart);
    EXPECT_EQ(run("restart_to_update", R"({"force":true})"), R"(ok {"result":"restarting"})");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(updates_->restart);
}

// The chat log's whole text so far.
std::string chat_log_text(const std::string& chat) {
    namespace thread_log = ms::logging::thread_log;
    auto file = thread_log::write_header(chat, "header");
    if (!file) return "";
    thread_log::process_log().flush();
    std::ifstream in(*file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string window_log_text() {
    ms::logging::files::window_sink().flush();
    auto chunk = ms::logging::files::read_log("window.log", 0);
    return chunk ? chunk->text : "";
}

TEST_F(SynchronousCommands, LogRendererWritesTheWindowLogAndTheChatsOwn) {
    ms::logging::files::window_sink().set_level(ms::logging::LogLevel::Info);
    check({
        {"log_renderer", R"({"level":"warning","message":"page only"})", "ok null"},
        {"log_renderer", R"({"level":"info","message":"for the chat","threadId":"c"})", "ok null"},
        {"log_renderer", R"({"level":"error","message":"null chat","threadId":null})", "ok null"},
        {"log_renderer", R"({"level":"off","message":"never written","threadId":"c"})", "ok null"},
        {"log_renderer", R"({"level":"debug","message":"too fine"})", "ok null"},
        {"log_renderer", R"({"level":{"error":null},"message":"as an object"})", "ok null"},
    });
    const std::string window = window_log_text();
    for (const char* line : {"page only", "for the chat", "null chat", "as an object"})
        EXPECT_NE(window.find(line), std::string::npos) << line << "\n" << window;
    for (const char* line : {"never written", "too fine"}) EXPECT_EQ(window.find(line), std::string::npos) << line;
    EXPECT_NE(run("log_channels", "{}").find(R"("window.log")"), std::string::npos);
    const std::string chat = chat_log_text("c");
    EXPECT_NE(chat.find("for the chat"), std::string::npos) << chat;
    for (const char* line : {"page only", "never written", "null chat"})
        EXPECT_EQ(chat.find(line), std::string::npos) << line;

    // A lone surrogate: the codec refuses the arguments' text as a whole, so the first key read
    // carries its text. 10 MB: answered and cut by the sink, which goes on writing once it has.
    EXPECT_EQ(run("log_renderer", R"({"level":"info","message":"a\ud800b"})"),
              "err invalid args `level` for command `log_renderer`: lone leading surrogate in hex escape at line 1 "
              "column 34");
    const std::string huge(10 << 20, 'm');
    EXPECT_EQ(run_json("log_renderer", Json{{"level", "info"}, {"message", huge}}), "ok null");
    const std::string flooded = window_log_text();
    EXPECT_LT(flooded.size(), huge.size());
    EXPECT_NE(flooded.find("mmmm"), std::string::npos);
    EXPECT_EQ(run("log_renderer", R"({"level":"info","message":"after the flood"})"), "ok null");
    EXPECT_NE(window_log_text().find("after the flood"), std::string::npos);
}

TEST_F(SynchronousCommands, WatcherAndSkillRows) {
    const fs::path skills = ms::skills::skills_dir(server_->store->read_settings());
    fs::create_directories(skills);
    const std::string empty = "ok " + Json{{"dir", skills.string()}, {"skills", Json::array()}}.dump();
    check({
        {"list_skills", "{}", empty},
        {"watch_agents", R"({"onChange":"__CHANNEL__:1"})", "form {dir,agents}"},
        {"watch_project", R"({"projectId":"nope"})", "err unknown project nope"},
        {"watch_project", R"({"projectId":"{p}"})", "ok null"},
        {"watch_project", R"({"projectId":"{p}"})", "ok null"},
        {"unwatch_skills", "{}", "ok null"},
    });
    // The page asks from two windows, turn about: each watch replaces the one before, and only the
    // last one's thread is left.
    Pane first, second;
    const int before = threads_named("skills-watch");
    for (int i = 0; i < 100; ++i) {
        Pane& pane = i % 2 == 0 ? first : second;
        const std::string got = run_json("watch_skills", Json{{"onChange", "__CHANNEL__:" + std::to_string(i + 1)}},
                                         i % 2 == 0 ? "main" : "second", &pane);
        ASSERT_EQ(got, empty) << i;
    }
    EXPECT_TRUE(eventually([&] { return threads_named("skills-watch") == before + 1; }));
    fs::create_directories(skills / "later");
    std::ofstream(skills / "later" / "SKILL.md") << "---\nname: later\ndescription: d\n---\nBody.\n";
    EXPECT_TRUE(second.wait(
        [](const std::vector<Json>& frames) { return !frames.empty() && frames.back()["skills"].size() == 1; }));
    EXPECT_EQ(first.frames().size(), 0u);
    EXPECT_EQ(run("unwatch_skills", "{}"), "ok null");
    EXPECT_TRUE(eventually([&] { return threads_named("skills-watch") == before; }));

    // A folder that cannot be watched: its text, and no watch left.
    ms::settings::Settings settings = server_->store->read_settings();
    settings.skillsDir = (dir_ / "missing").string();
    MV_ASSERT_OK(server_->save_settings(settings));
    EXPECT_EQ(run("watch_skills", R"({"onChange":"__CHANNEL__:1"})", "main", &first),
              fill("err Could not watch {dir}/missing: No such file or directory (os error 2)"));
    EXPECT_EQ(threads_named("skills-watch"), before);
}

TEST_F(SynchronousCommands, TerminalRowsBetweenTwoWindows) {
    Pane owner, other;
    check({
        {"terminal_list", "{}", "ok []"},
        {"terminal_attach", R"({"id":99,"onFrame":"__CHANNEL__:1"})", "err The terminal has closed"},
        {"terminal_write", R"({"id":99,"attachment":1,"data":"x"})", "err The terminal has closed"},
        {"terminal_resize", R"({"id":99,"attachment":1,"cols":80,"rows":24})", "err The terminal has closed"},
        {"terminal_detach", R"({"id":99,"attachment":1})", "ok null"},
        {"terminal_attach", R"({"id":1,"onFrame":"abc"})",
         "err invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
    });
    const std::string spawned =
        run("terminal_spawn", R"({"shell":"bash","cols":80,"rows":24,"onFrame":"__CHANNEL__:1"})", "main", &owner);
    ASSERT_TRUE(spawned.starts_with("ok ")) << spawned;
    const Json started = Json::parse(spawned.substr(3));
    const std::uint32_t id = started["info"]["id"], a = started["attachment"];
    const std::string attached =
        run_json("terminal_attach", Json{{"id", id}, {"onFrame", "__CHANNEL__:2"}}, "second", &other);
    ASSERT_TRUE(attached.starts_with("ok ")) << attached;
    EXPECT_EQ("form " + form(Ordered::parse(attached.substr(3))), "form {attachment,info,screen}");
    const std::uint32_t b = Json::parse(attached.substr(3))["attachment"];
    const auto ids = [&](std::uint32_t attachment) { return Json{{"id", id}, {"attachment", attachment}}; };
    Json write = ids(a);
    write["data"] = "echo one\r";
    EXPECT_EQ(run_json("terminal_write", write), "err Another window types into this terminal");
    Json resize = ids(a);
    resize["cols"] = 100;
    resize["rows"] = 30;
    EXPECT_EQ(run_json("terminal_resize", resize), "err Another window types into this terminal");
    resize = ids(b);
    resize["cols"] = 100;
    resize["rows"] = 30;
    EXPECT_EQ(run_json("terminal_resize", resize, "second"), "ok null");
    // A lone surrogate in the data: the codec's text, under the first key read, and nothing typed.
    const std::string odd = run("terminal_write",
                                "{\"id\":" + std::to_string(id) + ",\"attachment\":" + std::to_string(b) +
                                    ",\"data\":\"echo \\ud800 W$((2+5))\\r\"}",
                                "second");
    EXPECT_TRUE(odd.starts_with(
        "err invalid args `id` for command `terminal_write`: lone leading surrogate in hex escape at line 1 column "))
        << odd;
    write = ids(b);
    write["data"] = "echo T$((3+4))\r";
    EXPECT_EQ(run_json("terminal_write", write, "second"), "ok null");
    ASSERT_TRUE(owner.wait([](const auto& f) { return Pane::output(f).find("T7") != std::string::npos; }));
    // The typing window's page reloads, as the shells do it: its attachments go, typing moves
    // back to the first window, and detaching the gone attachment is still null.
    ms::terminal::session::detach_window(server_->terminals, "second");
    other.page()->close();
    EXPECT_EQ(run_json("terminal_detach", ids(b)), "ok null");
    write = ids(a);
    write["data"] = "exit 0\r";
    EXPECT_EQ(run_json("terminal_write", write), "ok null");
    ASSERT_TRUE(owner.wait([](const auto& f) { return Pane::exits(f) == 1; }));
    // An exited shell can still be attached; a closed terminal cannot.
    Pane reloaded;
    EXPECT_TRUE(run_json("terminal_attach", Json{{"id", id}, {"onFrame", "__CHANNEL__:3"}}, "second", &reloaded)
                    .starts_with("ok {"));
    EXPECT_EQ(run_json("terminal_close", Json{{"id", id}}), "ok null");
    EXPECT_EQ(run_json("terminal_attach", Json{{"id", id}, {"onFrame", "__CHANNEL__:4"}}, "second", &reloaded),
              "err The terminal has closed");
    EXPECT_EQ(run("terminal_list", "{}"), "ok []");
}

}  // namespace
}  // namespace morvellan::commands
