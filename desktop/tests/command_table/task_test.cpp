#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "system/pool/pool.h"

namespace morvellan::command_table {
namespace {

// Opened once; a guard against a hang, not a measure of time.
class Latch {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(Tasks, ASlowTaskDoesNotHoldBackAQuickOneNorTheCaller) {
    CommandTable table;
    Answers answers;
    Latch release_a;
    MV_ASSERT_OK(table.set_body("read_file", handler(arg<std::string>("path"), [&](std::string path) {
                                    if (path == "a") {
                                        EXPECT_TRUE(release_a.wait());
                                    }
                                    return path;
                                })));
    // A waits until after the dispatcher has returned and B has answered.
    ASSERT_TRUE(table.invoke_handler(make_call("read_file", R"({"path":"a"})", {}, answers.resolver("A"))));
    ASSERT_TRUE(table.invoke_handler(make_call("read_file", R"({"path":"b"})", {}, answers.resolver("B"))));
    ASSERT_TRUE(answers.wait_for(1));
    for (const auto& got : answers.all()) EXPECT_NE(got.tag, "A") << "A answered before it was let go";
    release_a.open();
    ASSERT_TRUE(answers.wait_for(2));
    const auto got = answers.all();
    EXPECT_EQ(got[0].tag, "B");
    EXPECT_EQ(got[1].tag, "A");
    EXPECT_EQ(got[1].answer.json, R"("a")");
    EXPECT_NE(got[1].thread, std::this_thread::get_id());
}

TEST(Tasks, AThrowingBodyAnswersWithItsTextAndLaterCallsWork) {
    morvellan_test::LogCapture log;
    CommandTable table;
    Answers answers;
    MV_ASSERT_OK(table.set_body("git_branch", handler(arg<std::string>("projectId"), [](std::string id) -> std::string {
                                    if (id == "bad") throw std::runtime_error("index \"7\" out of range");
                                    return id;
                                })));
    MV_ASSERT_OK(table.set_body("get_thread", handler([]() -> int { throw 42; })));
    ASSERT_TRUE(table.invoke_handler(make_call("git_branch", R"({"projectId":"bad"})", {}, answers.resolver())));
    ASSERT_TRUE(answers.wait_for(1));
    ASSERT_TRUE(table.invoke_handler(make_call("git_branch", R"({"projectId":"ok"})", {}, answers.resolver())));
    ASSERT_TRUE(answers.wait_for(2));
    ASSERT_TRUE(table.invoke_handler(make_call("get_thread", "{}", {}, answers.resolver())));
    const auto got = answers.all();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].answer.resolved);
    const std::string text = nlohmann::json::parse(got[0].answer.json).get<std::string>();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(task [0-9]+ panicked with message "index \\"7\\" out of range")")))
        << text;
    EXPECT_EQ(got[1].answer.json, R"("ok")");
    EXPECT_EQ(got[2].answer.json, R"("command get_thread panicked")");
    EXPECT_NE(log.text().find("git_branch: " + text), std::string::npos) << log.text();
}

TEST(Tasks, OnlyTheFirstAnswerCounts) {
    CommandTable table;
    Answers answers;
    Resolver kept;
    Latch kept_set;
    MV_ASSERT_OK(table.set_body("copy_text", [&](Call& call) {
        kept = call.resolver;
        EXPECT_TRUE(call.resolver.resolve("1"));
        EXPECT_FALSE(call.resolver.reject("again"));
        kept_set.open();
    }));
    ASSERT_TRUE(table.invoke_handler(make_call("copy_text", "{}", {}, answers.resolver())));
    ASSERT_TRUE(kept_set.wait());
    EXPECT_FALSE(kept.resolve("2"));
    ASSERT_TRUE(answers.wait_for(1));
    const auto got = answers.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].answer.json, "1");
}

TEST(Tasks, ACallAfterThePoolHasShutDownIsAnsweredAndLogged) {
    morvellan_test::LogCapture log;
    morvellan_server::system::pool::BlockingPool pool;
    CommandTable table(pool);
    Answers answers;
    MV_ASSERT_OK(table.set_body("git_branch", handler([] { return 1; })));
    MV_ASSERT_OK(table.set_body("get_thread", handler([] { return 2; })));
    pool.shutdown();
    ASSERT_TRUE(table.invoke_handler(make_call("git_branch", "{}", {}, answers.resolver())));
    ASSERT_TRUE(table.invoke_handler(make_call("get_thread", "{}", {}, answers.resolver())));
    const auto got = answers.all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].answer.resolved);
    EXPECT_EQ(got[0].answer.json, R"("task 1 was cancelled")");
    EXPECT_EQ(got[1].answer.json, "2") << "immediate commands go on";
    EXPECT_NE(log.text().find("git_branch: The blocking pool is shutting down"), std::string::npos) << log.text();
}

TEST(Tasks, TwoCallersAtOnceGetEveryAnswerOnce) {
    CommandTable table;
    Answers answers;
    MV_ASSERT_OK(
        table.set_body("send_message", handler(arg<std::string>("threadId"), [](std::string id) { return id; })));
    MV_ASSERT_OK(table.set_body("get_thread", handler(arg<std::string>("id"), [](std::string id) { return id; })));
    auto caller = [&](const char* name, const char* key, int from) {
        for (int i = from; i < from + 200; ++i) {
            const std::string id = std::to_string(i);
            ASSERT_TRUE(table.invoke_handler(
                make_call(name, "{\"" + std::string(key) + "\":\"" + id + "\"}", {}, answers.resolver(id))));
        }
    };
    std::thread a(caller, "send_message", "threadId", 0), b(caller, "get_thread", "id", 200);
    a.join();
    b.join();
    ASSERT_TRUE(answers.wait_for(400));
    std::vector<int> seen(400, 0);
    for (const auto& got : answers.all()) {
        EXPECT_EQ(got.answer.json, "\"" + got.tag + "\"");
        ++seen.at(std::stoi(got.tag));
    }
    for (int n : seen) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace morvellan::command_table
