#include "commands/support/blocking.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/messages.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "support/log_capture.h"
#include "support/result_assert.h"

namespace morvellan::commands::support {
namespace {

using command_table::Answers;
using command_table::CommandTable;
using command_table::handler;
using command_table::make_call;
using morvellan_server::Result;

std::string text_of(const command_table::Answer& a) { return nlohmann::json::parse(a.json).get<std::string>(); }

TEST(CommandFrame, ABlockingJobThatThrowsRejectsOnlyItsOwnCall) {
    morvellan_test::LogCapture log;
    CommandTable table;
    Answers answers;
    // The argument decides how the job ends: a value, its own error text, or a throw.
    MV_ASSERT_OK(table.set_body("claude_info", handler(command_table::arg<std::string>("how"), [](std::string how) {
                                    return run_blocking([how = std::move(how)]() -> Result<std::string> {
                                        if (how == "throw") throw std::runtime_error("disk \"gone\"");
                                        if (how == "throw-int") throw 7;
                                        if (how == "error") return morvellan_server::fail("Chat not found");
                                        return how;
                                    });
                                })));
    MV_ASSERT_OK(table.set_body("codex_info", handler([] { return run_blocking([] {}); })));
    const std::string calls[] = {"throw", "value", "error", "throw-int"};
    for (const std::string& how : calls) {
        ASSERT_TRUE(table.invoke_handler(
            make_call("claude_info", nlohmann::json{{"how", how}}.dump(), {}, answers.resolver(how))));
    }
    ASSERT_TRUE(table.invoke_handler(make_call("codex_info", "{}", {}, answers.resolver("void"))));
    ASSERT_TRUE(answers.wait_for(5));
    std::map<std::string, command_table::Answer> by;
    for (const auto& got : answers.all()) by[got.tag] = got.answer;
    EXPECT_FALSE(by["throw"].resolved);
    const std::string thrown = text_of(by["throw"]);
    EXPECT_TRUE(std::regex_match(thrown, std::regex(R"(task [0-9]+ panicked with message "disk \\"gone\\"")")))
        << thrown;
    EXPECT_TRUE(std::regex_match(text_of(by["throw-int"]), std::regex(R"(task [0-9]+ panicked)")))
        << by["throw-int"].json;
    EXPECT_EQ(by["value"].json, R"("value")");
    EXPECT_FALSE(by["error"].resolved);
    EXPECT_EQ(text_of(by["error"]), "Chat not found") << "a job's own text reaches the caller unchanged";
    EXPECT_EQ(by["void"].json, "null");
    EXPECT_NE(log.text().find("claude_info: " + thrown), std::string::npos) << log.text();
    // Later calls of the same command still run.
    ASSERT_TRUE(table.invoke_handler(make_call("claude_info", R"({"how":"again"})", {}, answers.resolver("again"))));
    ASSERT_TRUE(answers.wait_for(6));
    EXPECT_EQ(answers.all().back().answer.json, R"("again")");
}

// The message bodies on a real server: null for "nothing", and the frame's argument texts.
TEST(CommandFrame, MessageBodiesAnswerNullAndTheFramesTexts) {
    auto created = quiet_server();
    MV_ASSERT_OK(created);
    auto state = std::make_shared<command_table::ManagedState>();
    state->manage(*created);
    MV_ASSERT_OK((*created)->store->insert_threads({morvellan_test::chat("c", 1000, 1)}));
    const std::size_t messages = (*created)->store->find_thread("c")->messages.size();
    CommandTable table;
    MV_ASSERT_OK(register_message_commands(table));
    struct Row {
        std::string command;
        std::string args;
        std::string answer;  // the answer's JSON
    };
    const Row rows[] = {
        {"stop_goal", R"({"threadId":"c"})", "null"},
        {"stop_goal", R"({"threadId":"nope","extra":1})", "null"},
        {"resume_queued", "{}",
         R"("invalid args `threadId` for command `resume_queued`: command resume_queued missing required key threadId")"},
        {"resume_queued", R"({"threadId":"c"})", R"("There are no queued messages to resume")"},
        {"resume_queued", R"({"threadId":"nope"})", R"("Chat not found")"},
        {"send_message", R"({"threadId":"c","text":"hi","attachments":[]})",
         R"("invalid args `queue` for command `send_message`: command send_message missing required key queue")"},
        {"steer_queued", R"({"threadId":"c","messageId":"m"})", R"("Message not found")"},
        {"answer_secret", R"({"threadId":"c","approvalId":"a","secret":null})",
         R"("This request is no longer waiting for an answer")"},
    };
    for (const Row& row : rows) {
        Answers answers;
        ASSERT_TRUE(table.invoke_handler(
            make_call(row.command, row.args, command_table::AppHandle(state), answers.resolver())));
        ASSERT_TRUE(answers.wait_for(1)) << row.command;
        EXPECT_EQ(answers.all()[0].answer.json, row.answer) << row.command << " " << row.args;
    }
    // threadId as a number: the codec's description of the wrong type as the detail.
    Answers answers;
    ASSERT_TRUE(table.invoke_handler(
        make_call("resume_queued", R"({"threadId":7})", command_table::AppHandle(state), answers.resolver())));
    ASSERT_TRUE(answers.wait_for(1));
    const std::string text = text_of(answers.all()[0].answer);
    EXPECT_TRUE(text.starts_with("invalid args `threadId` for command `resume_queued`: ")) << text;
    EXPECT_GT(text.size(), std::string("invalid args `threadId` for command `resume_queued`: ").size()) << text;
    EXPECT_EQ((*created)->store->find_thread("c")->messages.size(), messages) << "nothing recorded";
}

}  // namespace
}  // namespace morvellan::commands::support
