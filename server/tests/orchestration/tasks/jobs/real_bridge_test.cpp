// A whole api turn with the real `--api-bridge` child and its real loop against the
// chat-completions stand-in: the model starts `bash` in the background and reads it with
// `job_output`, both run by the application's jobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/value.h"
#include "orchestration/tasks/jobs/jobs.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "provider/turn/kinds.h"
#include "support/chat_completions_standin.h"
#include "system/helpers.h"

namespace morvellan_server::orchestration::tasks::jobs {
namespace {

using types::AgentKind;
using Standin = morvellan_test::ChatCompletionsStandin;

class BackgroundJobsRealBridge : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        provider::turn::KindEntry entry = provider::turn::kind_entry(AgentKind::Api);
        entry.launch_env = [](const provider::turn::LaunchInput&) -> Result<provider::turn::EnvPairs> {
            const std::filesystem::path tmp = morvellan_test::test_dir() / "tmp";
            std::filesystem::create_directories(tmp);
            const std::string marker = morvellan_test::test_marker();
            const auto eq = marker.find('=');
            return provider::turn::EnvPairs{{"TMPDIR", tmp.string()}, {marker.substr(0, eq), marker.substr(eq + 1)}};
        };
        provider::turn::install(AgentKind::Api, entry);
        morvellan_test::without_bus();
        MV_ASSERT_OK(provider::api::config::save_provider(
            morvellan_test::api_provider("", "Main", standin.base_url(), {"standin-model"}),
            provider::api::config::SetKey{"sk-test"}));
    }
    void TearDown() override {
        stop_all_jobs(server().turns);
        provider::turn::install(AgentKind::Api, {});
        TurnTest::TearDown();
    }
    void call(const std::string& id, const std::string& tool, const json::Value& arguments) {
        Standin::Answer answer = Standin::Answer::stream(
            Standin::tool_call_stream({{{"index", 0},
                                        {"id", id},
                                        {"type", "function"},
                                        {"function", {{"name", tool}, {"arguments", json::write_text(arguments)}}}}}));
        answer.streamed_only = true;
        standin.push(Standin::Route::Chat, std::move(answer));
    }
    // The content of the tool message answering the call, in the last request that carries it.
    std::string tool_answer(const std::string& id) {
        std::string found;
        for (const auto& seen : standin.seen()) {
            auto body = json::parse(seen.body);
            if (!body || !body->contains("messages")) continue;
            for (const auto& message : (*body)["messages"])
                if (message.value("role", "") == "tool" && message.value("tool_call_id", "") == id)
                    found = message.value("content", "");
        }
        return found;
    }

    Standin standin;
};

TEST_F(BackgroundJobsRealBridge, TheModelStartsAJobInTheBackgroundAndReadsItsOutput) {
    add_chat("c");
    MV_ASSERT_OK(server().store->update_thread("c", [](types::Thread& chat) {
        chat.agent = AgentKind::Api;
        chat.accessMode = types::AccessMode::FullAccess;
        chat.model = "main/standin-model";
    }));
    call("call_1", "bash",
         {{"command", "export " + morvellan_test::test_marker() + "; echo from-job; sleep 1; echo more"},
          {"run_in_background", true}});
    call("call_2", "job_output", {{"job_id", "1"}, {"wait", true}, {"timeout_ms", 30000}});
    Standin::Answer done = Standin::Answer::stream(Standin::text_stream({"All done."}));
    done.streamed_only = true;
    standin.push(Standin::Route::Chat, std::move(done));

    MV_ASSERT_OK(start("c", "run it"));
    ASSERT_TRUE(wait_event("c", "backgroundTaskEnded"));
    ASSERT_TRUE(settled());
    EXPECT_EQ(tool_answer("call_1"), "Started background job 1. Read its output with job_output.");
    EXPECT_EQ(tool_answer("call_2"), "from-job\nmore\n\n[job 1 exited with code 0]");

    const auto started = events_of<events::BackgroundTaskStarted>("c");
    const auto ended = events_of<events::BackgroundTaskEnded>("c");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(started[0].task.taskId, "1");
    EXPECT_EQ(started[0].task.toolId, "call_1");
    EXPECT_EQ(ended[0].task.status, types::BackgroundTaskStatus::Done);
    EXPECT_EQ(started[0].messageId, ended[0].messageId);
    // On the reply the turn wrote, the task ended.
    const auto chat = stored("c");
    const auto reply = std::find_if(chat.messages.begin(), chat.messages.end(),
                                    [&](const types::Message& m) { return m.id == started[0].messageId; });
    ASSERT_NE(reply, chat.messages.end());
    ASSERT_EQ(reply->background.size(), 1u);
    EXPECT_EQ(reply->background[0].status, types::BackgroundTaskStatus::Done);
    EXPECT_EQ(chat.messages.back().text, "All done.");
}

}  // namespace
}  // namespace morvellan_server::orchestration::tasks::jobs
