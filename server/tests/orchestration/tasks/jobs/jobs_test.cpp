#include "orchestration/tasks/jobs/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "json/codec.h"
#include "persistence/store/store_fixture.h"
#include "support/count.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/scope/scope.h"

namespace morvellan_server::orchestration::tasks::jobs {
namespace {

using namespace std::chrono_literals;
using morvellan_test::test_dir;
using turn::runner::TurnRegistry;
namespace t = types;

system::scope::ScopeHost scopes_off() {
    system::scope::ScopeHost host;
    host.slice = system::scope::installation_slice("test");
    return host;
}

// What the sink was handed: the background-task events, in order.
struct Sent {
    std::string type;
    std::string message_id;
    t::BackgroundTask task;
};

// Chats "c" and "d" with the streaming reply "r", a registry whose jobs run outside any scope,
// and a sink that keeps the background-task events. Every test ends with no process of its jobs.
class BackgroundJobs : public morvellan_test::StoreTest {
protected:
    void SetUp() override {
        open();
        for (const std::string id : {"c", "d"}) {
            t::Thread chat = morvellan_test::chat(id, 1000, 1);
            chat.messages.push_back(
                morvellan_test::chat_message(id == "c" ? "r" : "rd", "", t::MessageStatus::Streaming));
            MV_ASSERT_OK(store().insert_threads({chat}));
        }
    }
    void TearDown() override {
        stop_all_jobs(turns);
        EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
    }

    JobsContext context(const std::string& chat = "c", const std::string& tool_id = "call") {
        JobsContext context{.chat_id = chat,
                            .registry = &turns,
                            .store = &store(),
                            .sink = [this](events::AgentEventPayload p) { keep(std::move(p)); },
                            .message_id = "r",
                            .tool_id = tool_id,
                            .cwd = test_dir()};
        return context;
    }
    // The marker in front, so that the test's scan finds what the command starts.
    ToolOutput bash(const std::string& command, json::Value extra = json::Value::object(),
                    const CancelCheck& cancelled = {}, const std::string& chat = "c") {
        extra["command"] = "export " + morvellan_test::test_marker() + "; " + command;
        return call_jobs_tool(context(chat, "call-" + std::to_string(++calls)), "bash", extra, cancelled);
    }
    ToolOutput call(const std::string& tool, json::Value arguments, const std::string& chat = "c") {
        return call_jobs_tool(context(chat), tool, arguments, {});
    }
    // Until the job's state meets `done`, woken by the job's own changes.
    void wait_job(const std::string& job_id, const std::function<bool(const Job&)>& done) {
        auto job = turns.find_job(job_id);
        ASSERT_TRUE(job);
        JobLock lock(job->lock);
        ASSERT_TRUE(job->changed.wait_for(lock, 30s, [&] { return done(*job); }));
    }
    // Until both readers are done and the end is recorded.
    void wait_drained(const std::string& job_id) {
        wait_job(job_id, [](const Job& job) { return job.open_readers == 0 && job.state != Job::State::Running; });
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(mutex);
        return events_seen;
    }
    std::size_t ended_count(const std::string& job_id) {
        std::size_t n = 0;
        for (const auto& s : sent()) n += s.type == "backgroundTaskEnded" && s.task.taskId == job_id;
        return n;
    }

    morvellan_test::StandInInit init;
    system::scope::Scopes scopes{scopes_off()};
    TurnRegistry turns{scopes};
    std::mutex mutex;
    std::vector<Sent> events_seen;
    morvellan_test::Count ended;
    int calls = 0;

private:
    void keep(events::AgentEventPayload payload) {
        std::optional<Sent> got;
        if (auto* s = std::get_if<events::BackgroundTaskStarted>(&payload.event))
            got = Sent{"backgroundTaskStarted", s->messageId, s->task};
        if (auto* e = std::get_if<events::BackgroundTaskEnded>(&payload.event))
            got = Sent{"backgroundTaskEnded", e->messageId, e->task};
        if (!got) return;
        {
            std::lock_guard lock(mutex);
            events_seen.push_back(*got);
        }
        if (got->type == "backgroundTaskEnded") ended.raise();
    }
};

ToolOutput ok(std::string text) { return {false, std::move(text)}; }
ToolOutput err(std::string text) { return {true, std::move(text)}; }

TEST_F(BackgroundJobs, BashAnswersWithTheOutputAndTheExitCode) {
    struct Case {
        const char* command;
        ToolOutput expected;
    };
    const Case cases[] = {
        {"true", ok("(no output)")},
        {"exit 2", err("Exit code 2")},
        // Each stream has its reader, so only one of them is used where order matters.
        {"echo oops >&2; exit 3", err("oops\n\nExit code 3")},
        {"printf '  two words \\n\\n'", ok("  two words")},
        {"printf '\\377ok\\342\\202'", ok("\xEF\xBF\xBDok\xEF\xBF\xBD")},
        {"kill -9 $$", err("Exit code a signal")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(bash(c.command), c.expected);
    }
    EXPECT_EQ(call("bash", json::Value{{"timeout", 5}}), err("command is required"));
    EXPECT_EQ(call("bash", json::Value{{"command", 5}}), err("command is required"));
    EXPECT_EQ(call("nope", json::Value::object()), err("Unknown tool nope"));
    // Foreground jobs that left nothing behind are gone from the registry.
    EXPECT_TRUE(turns.jobs().empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(BackgroundJobs, ACommandPastItsLimitMovesToTheBackgroundAndEndsDone) {
    // timeout 0 is a limit of 1 s; `go` lets the command end once the test has seen it move.
    const auto go = test_dir() / "go";
    const ToolOutput moved = bash("echo early; while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo late",
                                  json::Value{{"timeout", 0}});
    EXPECT_EQ(moved, ok("early\n\n[still running after 1 s; moved to background job 1]"));
    auto started = sent();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].type, "backgroundTaskStarted");
    EXPECT_EQ(started[0].message_id, "r");
    EXPECT_EQ(started[0].task.taskId, "1");
    EXPECT_EQ(started[0].task.toolId, "call-1");
    EXPECT_EQ(started[0].task.kind, "command");
    EXPECT_EQ(started[0].task.status, t::BackgroundTaskStatus::Running);
    EXPECT_EQ(call("job_list", json::Value::object()).second.rfind("1\trunning\texport ", 0), 0u);
    morvellan_test::write_file(go, "");
    wait_drained("1");
    EXPECT_EQ(call("job_output", json::Value{{"job_id", "1"}}), ok("late\n\n[job 1 exited with code 0]"));
    // Nothing new: the status alone.
    EXPECT_EQ(call("job_output", json::Value{{"job_id", 1}}), ok("[job 1 exited with code 0]"));
    ASSERT_TRUE(ended.wait_for(1));
    EXPECT_EQ(ended_count("1"), 1u);
    EXPECT_EQ(sent().back().task.status, t::BackgroundTaskStatus::Done);
    EXPECT_EQ(call("job_kill", json::Value{{"job_id", 1}}), ok("Job 1 had already finished"));
    // The story stored on the reply is the last one sent.
    const auto reply = store().find_thread("c")->messages.back();
    ASSERT_EQ(reply.background.size(), 1u);
    EXPECT_EQ(reply.background[0].status, t::BackgroundTaskStatus::Done);
}

TEST_F(BackgroundJobs, OutputIsHandedOutOnceWithDroppedBytesAndWholeCharacters) {
    const auto go = test_dir() / "go";
    // 2,000,001 bytes, then a euro sign split across two writes, the second after `go` and on
    // standard error: standard output closes after the first, and its reader's end is the event
    // that all of it was read.
    EXPECT_EQ(bash("head -c 2000001 /dev/zero | tr '\\0' a; printf '\\342\\202'; exec >&-; while [ ! -e '" +
                       go.string() + "' ]; do sleep 0.05; done; printf '\\254 \\377' >&2",
                   json::Value{{"run_in_background", true}}),
              ok("Started background job 1. Read its output with job_output."));
    wait_job("1", [](const Job& job) { return job.open_readers == 1; });
    std::uint64_t dropped = 0;
    {
        auto job = turns.find_job("1");
        JobLock lock(job->lock);
        EXPECT_EQ(job->dropped + job->output.size(), 2'000'003u);
        dropped = job->dropped;
        // Cut to the newest million bytes once past two million (where the reads fell decides
        // which read went past).
        EXPECT_GE(dropped, 1'000'001u);
        EXPECT_LE(job->output.size(), kOutputHigh);
    }
    const std::string first = call("job_output", json::Value{{"job_id", 1}}).second;
    EXPECT_EQ(first, "[" + std::to_string(dropped) + " earlier bytes were dropped]\n" +
                         std::string(2'000'001 - dropped, 'a') + "\n\n[job 1 is still running]");
    morvellan_test::write_file(go, "");
    wait_drained("1");
    EXPECT_EQ(call("job_output", json::Value{{"job_id", "1"}}),
              ok("\xE2\x82\xAC \xEF\xBF\xBD\n\n[job 1 exited with code 0]"));
}

TEST_F(BackgroundJobs, TheStopSignalDuringAForegroundCallEndsItsTree) {
    const auto pid = test_dir() / "pid";
    const CancelCheck stopped = [&] { return !morvellan_test::read_file(pid).empty(); };
    EXPECT_EQ(bash("sleep 1000 & sh -c 'sleep 1000' & echo $! > '" + pid.string() + "'; wait", json::Value::object(),
                   stopped),
              err(std::string(kStoppedWithTurn)));
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
}

TEST_F(BackgroundJobs, JobKillEndsATreeThatForksAndTheTaskEndsStopped) {
    EXPECT_EQ(bash("while :; do sh -c 'sleep 1000' & sleep 0.01; done", json::Value{{"run_in_background", true}}),
              ok("Started background job 1. Read its output with job_output."));
    ASSERT_GE(morvellan_test::wait_marked_count(morvellan_test::test_marker(), 5, 30s), 5u);
    // A second caller waits on the same job while the kill ends it.
    ToolOutput waited;
    std::thread waiter([&] {
        waited = call("job_output", json::Value{{"job_id", "1"}, {"wait", true}, {"timeout_ms", 600000}});
    });
    EXPECT_EQ(call("job_kill", json::Value{{"job_id", "1"}}), ok("Requested cancellation of job 1"));
    waiter.join();
    EXPECT_TRUE(waited.second.ends_with("[job 1 was stopped]") || waited.second.ends_with("[job 1 is stopping]"))
        << waited.second;
    wait_drained("1");
    EXPECT_EQ(call("job_output", json::Value{{"job_id", "1"}}).second, "[job 1 was stopped]");
    EXPECT_EQ(call("job_list", json::Value::object()).second.rfind("1\tstopped\t", 0), 0u);
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
    ASSERT_TRUE(ended.wait_for(1));
    EXPECT_EQ(ended_count("1"), 1u);
    EXPECT_EQ(sent().back().task.status, t::BackgroundTaskStatus::Stopped);
}

TEST_F(BackgroundJobs, JobsAreFoundByNumberOrTextInTheirOwnChatAndListedInNumericOrder) {
    for (int i = 1; i <= 10; ++i)
        ASSERT_FALSE(bash("echo " + std::to_string(i), json::Value{{"run_in_background", true}}).first);
    EXPECT_EQ(call("job_list", json::Value::object(), "d"), ok("No background jobs"));
    for (int i = 1; i <= 10; ++i) wait_drained(std::to_string(i));
    const std::string list = call("job_list", json::Value::object()).second;
    std::string expected;
    for (int i = 1; i <= 10; ++i)
        expected += (i > 1 ? "\n" : "") + std::to_string(i) + "\texited with code 0\texport " +
                    morvellan_test::test_marker() + "; echo " + std::to_string(i);
    EXPECT_EQ(list, expected);
    EXPECT_EQ(call("job_output", json::Value{{"job_id", 7}}), ok("7\n\n[job 7 exited with code 0]"));
    EXPECT_EQ(call("job_output", json::Value{{"job_id", "7"}}), ok("[job 7 exited with code 0]"));
    EXPECT_EQ(call("job_output", json::Value{{"job_id", 7}}, "d"), err("There is no job 7"));
    EXPECT_EQ(call("job_kill", json::Value{{"job_id", "7"}}, "d"), err("There is no job 7"));
    EXPECT_EQ(call("job_output", json::Value{{"job_id", 70}}), err("There is no job 70"));
    for (const json::Value& bad : {json::Value{{"job_id", -7}}, json::Value{{"job_id", 7.5}},
                                   json::Value{{"job_id", true}}, json::Value::object()})
        EXPECT_EQ(call("job_output", bad), err("job_id is required")) << bad.dump();
}

TEST_F(BackgroundJobs, FiftyCallsAtOnceEachGetTheirOwnJob) {
    constexpr int kCalls = 50;
    std::vector<ToolOutput> answers(kCalls);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCalls; ++i) {
        callers.emplace_back([&, i] {
            answers[i] = call_jobs_tool(context("c", "t" + std::to_string(i)), "bash",
                                        json::Value{{"command", "echo " + std::to_string(i)}}, {});
        });
    }
    for (auto& caller : callers) caller.join();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], ok(std::to_string(i)));
    EXPECT_TRUE(turns.jobs().empty());
    EXPECT_EQ(turns.next_job_number(), kCalls + 1u);
}

// A loaded machine, where the exit is seen before the output is read: both the foreground call and
// a waiting job_output must still answer with the last output.
TEST_F(BackgroundJobs, LateReadersStillHandOverTheLastOutput) {
    JobsContext slow = context();
    slow.start_thread = [](std::string name, std::string_view target,
                           std::function<void()> body) -> Result<std::thread> {
        if (name.ends_with("-out")) {
            body = [body = std::move(body)] {
                std::this_thread::sleep_for(300ms);
                body();
            };
        }
        return logging_thread_starter()(std::move(name), target, std::move(body));
    };
    const std::string marker = "export " + morvellan_test::test_marker() + "; ";
    EXPECT_EQ(call_jobs_tool(slow, "bash", json::Value{{"command", marker + "echo late"}}, {}), ok("late"));

    const ToolOutput started = call_jobs_tool(
        slow, "bash", json::Value{{"command", marker + "echo late too"}, {"run_in_background", true}}, {});
    ASSERT_FALSE(started.first) << started.second;
    constexpr std::string_view kStarted = "Started background job ";
    ASSERT_TRUE(started.second.starts_with(kStarted)) << started.second;
    const std::string id = started.second.substr(kStarted.size(), started.second.find('.') - kStarted.size());
    const ToolOutput read = call("job_output", json::Value{{"job_id", id}, {"wait", true}});
    EXPECT_TRUE(read.second.starts_with("late too\n\n")) << read.second;
}

TEST_F(BackgroundJobs, AThreadThatCannotStartEndsTheTreeAndFailsTheCall) {
    JobsContext failing = context();
    int started = 0;
    failing.start_thread = [&](std::string name, std::string_view target,
                               std::function<void()> body) -> Result<std::thread> {
        if (++started == 2) return fail("Resource temporarily unavailable (os error 11)");
        return logging_thread_starter()(std::move(name), target, std::move(body));
    };
    EXPECT_EQ(call_jobs_tool(failing, "bash",
                             json::Value{{"command", "export " + morvellan_test::test_marker() + "; sleep 1000"}}, {}),
              err("Failed to run the command: Resource temporarily unavailable (os error 11)"));
    EXPECT_TRUE(turns.jobs().empty());
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
}

TEST_F(BackgroundJobs, ShutdownEndsRunningFinishedAndLeftBehindJobsReportingEachEndOnce) {
    const auto pid = test_dir() / "pid";
    ASSERT_FALSE(bash("sleep 1000", json::Value{{"run_in_background", true}}).first);  // 1, running
    ASSERT_FALSE(bash("echo done", json::Value{{"run_in_background", true}}).first);   // 2, finished
    wait_drained("2");
    ASSERT_TRUE(ended.wait_for(1));
    // 3 left a program in a session of its own with its streams closed; 4 one that holds the
    // pipes, which the call waits a second for.
    EXPECT_EQ(bash("setsid sleep 1000 </dev/null >/dev/null 2>&1 & echo left"), ok("left"));
    EXPECT_EQ(bash("sleep 1000 & echo held"), ok("held"));
    ASSERT_EQ(turns.jobs().size(), 4u);
    ASSERT_GE(morvellan_test::wait_marked_count(morvellan_test::test_marker(), 3, 30s), 3u);

    stop_all_jobs(turns);
    EXPECT_TRUE(turns.jobs().empty());
    EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), 20s), std::vector<pid_t>());
    EXPECT_EQ(ended_count("1"), 1u);
    EXPECT_EQ(ended_count("2"), 1u);
    for (const auto& s : sent()) {
        if (s.type != "backgroundTaskEnded") continue;
        EXPECT_EQ(s.task.status,
                  s.task.taskId == "1" ? t::BackgroundTaskStatus::Stopped : t::BackgroundTaskStatus::Done);
    }
    // The foreground jobs were never shown on the reply.
    EXPECT_EQ(sent().size(), 4u);
}

TEST_F(BackgroundJobs, KillJobForToolAnswersRunningEndedOrNone) {
    ASSERT_FALSE(bash("sleep 1000", json::Value{{"run_in_background", true}}).first);
    ASSERT_FALSE(bash("true", json::Value{{"run_in_background", true}}).first);
    wait_drained("2");
    EXPECT_EQ(kill_job_for_tool(turns, "d", "call-1"), 2);
    EXPECT_EQ(kill_job_for_tool(turns, "c", "call-9"), 2);
    EXPECT_EQ(kill_job_for_tool(turns, "c", "call-2"), 0);
    EXPECT_EQ(kill_job_for_tool(turns, "c", "call-1"), 1);
    wait_drained("1");
    EXPECT_EQ(kill_job_for_tool(turns, "c", "call-1"), 0);
}

}  // namespace
}  // namespace morvellan_server::orchestration::tasks::jobs
