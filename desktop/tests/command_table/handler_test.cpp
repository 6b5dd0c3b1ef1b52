#include "command_table/handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "support/result_assert.h"

namespace morvellan::command_table {
namespace {

using morvellan_server::fail;

// Stand-ins for the managed objects.
struct Server {
    std::atomic<int> bodies{0};
};
struct Updates {};

struct Fixture {
    std::shared_ptr<ManagedState> state = std::make_shared<ManagedState>();
    std::shared_ptr<Server> server = std::make_shared<Server>();
    CommandTable table;
    Answers answers;

    // Calls `name` and waits for its answer, whatever its arm.
    Answer call(const std::string& name, const std::string& args) {
        const std::size_t before = answers.all().size();
        EXPECT_TRUE(table.invoke_handler(make_call(name, args, AppHandle(state), answers.resolver(name))));
        EXPECT_TRUE(answers.wait_for(before + 1));
        return answers.all().at(before).answer;
    }
};

// One command of each arm, given the same stand-in bodies.
const char* const kOnEachArm[] = {"get_thread", "send_message", "save_scheduled_task"};

TEST(Handlers, BodiesAnswerWithTheirValueOrTheirTextOnEveryArm) {
    struct Row {
        Handler body;
        bool resolved;
        std::string json;
    };
    const Row rows[] = {
        {handler([] {}), true, "null"},
        {handler([]() -> Status { return {}; }), true, "null"},
        {handler([]() -> Status { return fail("Chat not found"); }), false, R"("Chat not found")"},
        {handler([]() -> Result<std::vector<std::string>> { return fail("Could not read: \"x\"\n"); }), false,
         R"("Could not read: \"x\"\n")"},
        {handler([]() -> Result<std::vector<std::string>> {
             return std::vector<std::string>{"a", "b"};
         }),
         true, R"(["a","b"])"},
        {handler([] { return std::optional<std::string>(); }), true, "null"},
        {handler([] { return true; }), true, "true"},
        {handler([] { return std::uint64_t{18446744073709551615u}; }), true, "18446744073709551615"},
        // What is answered is UTF-8 even when a body's text is not.
        {handler([] { return std::string("a\xff"); }), true, "\"a\xEF\xBF\xBD\""},
        {handler([]() -> Status { return fail("No file \xc3("); }), false, "\"No file \xEF\xBF\xBD(\""},
    };
    for (const std::string name : kOnEachArm) {
        for (const auto& row : rows) {
            Fixture f;
            MV_ASSERT_OK(f.table.set_body(name, row.body));
            const Answer a = f.call(name, "{}");
            EXPECT_EQ(a.resolved, row.resolved) << name << " " << row.json;
            EXPECT_EQ(a.json, row.json) << name;
        }
    }
}

TEST(Handlers, TheFirstFailingReadAnswersAndTheBodyDoesNotRun) {
    struct Row {
        std::string args;
        std::string json;  // the rejection
    };
    const Row rows[] = {
        {R"({"threadId":5})",
         R"("invalid args `threadId` for command `{name}`: invalid type: integer `5`, expected a string")"},
        {R"({"threadId":"t"})",
         R"("invalid args `queue` for command `{name}`: command {name} missing required key queue")"},
        {R"({"threadId":"t","queue":"yes"})",
         R"("invalid args `queue` for command `{name}`: invalid type: string \"yes\", expected a boolean")"},
    };
    for (const std::string name : kOnEachArm) {
        for (const auto& row : rows) {
            Fixture f;
            f.state->manage(f.server);
            MV_ASSERT_OK(f.table.set_body(
                name, handler(state<Server>("server"), arg<std::string>("threadId"), arg<bool>("queue"),
                              [](const std::shared_ptr<Server>& s, std::string, bool) { ++s->bodies; })));
            const Answer a = f.call(name, row.args);
            EXPECT_FALSE(a.resolved);
            std::string want = row.json;
            for (std::size_t at; (at = want.find("{name}")) != std::string::npos;) want.replace(at, 6, name);
            EXPECT_EQ(a.json, want);
            EXPECT_EQ(f.server->bodies.load(), 0);
        }
    }
}

TEST(Handlers, StateIsReadFirstAndAMissingOneIsNamed) {
    for (const std::string name : kOnEachArm) {
        Fixture f;
        MV_ASSERT_OK(
            f.table.set_body(name, handler(state<Server>("server"), arg<std::string>("id"),
                                           [](const std::shared_ptr<Server>& s, std::string) { ++s->bodies; })));
        // The argument is missing too, but the state comes first.
        const Answer a = f.call(name, "{}");
        EXPECT_EQ(a.json, "\"state not managed for field `server` on command `" + name +
                              "`. You must call `.manage()` before using this command\"");
    }
    Fixture f;
    f.state->manage(f.server);
    MV_ASSERT_OK(f.table.set_body("check_for_updates",
                                  handler(state<Updates>("updates"), [](const std::shared_ptr<Updates>&) {})));
    EXPECT_EQ(f.call("check_for_updates", "{}").json,
              "\"state not managed for field `updates` on command `check_for_updates`. You must call `.manage()` "
              "before using this command\"");
}

TEST(Handlers, AStatelessCommandRunsWithoutAServerAndTheAppIsAlwaysThere) {
    Fixture f;
    MV_ASSERT_OK(f.table.set_body(
        "claude_command",
        handler(app(), arg<std::string>("kind"), [](AppHandle, std::string kind) { return "ran " + kind; })));
    MV_ASSERT_OK(
        f.table.set_body("terminal_list", handler(calling_view(), [](const View& v) { return v.window_label; })));
    const Answer a = f.call("claude_command", R"({"kind":"doctor","other":[1,2]})");
    EXPECT_TRUE(a.resolved);
    EXPECT_EQ(a.json, R"("ran doctor")");
    EXPECT_EQ(f.call("terminal_list", "{}").json, R"("main")");
}

}  // namespace
}  // namespace morvellan::command_table
