// Whole turns in the real bridge process (this test program's own `--api-bridge`, with the real
// loop) against the chat-completions stand-in: standard input closed during an approval, and kills
// at random moments of a long turn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness/agent/turn/turn_fixture.h"
#include "json/value.h"
#include "provider/api/bridge/bridge_child.h"
#include "support/read_file.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan_server::harness::agent::turn {
namespace {

namespace stdfs = std::filesystem;
namespace child = morvellan_test::bridge_child;
using json::Value;
using morvellan_test::every_call_answered;
using Standin = morvellan_test::ChatCompletionsStandin;

// The bridge child started on a first line, its standard input kept open and its output read
// on a thread of its own.
class Bridge {
public:
    explicit Bridge(const Value& first) {
        auto started = system::process::spawn(child::command(""));
        MV_EXPECT_OK(started);
        if (!started) return;
        child_.emplace(std::move(started).value());
        MV_EXPECT_OK(system::write_all(child_->stdin_pipe().get(), child::line(first)));
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t got; (got = ::read(child_->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) {
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(got));
                changed_.notify_all();
            }
        });
    }
    ~Bridge() {
        if (child_) {
            child_->kill_tree(SIGKILL);
            (void)child_->wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    // Waits (hang guard: 60 s) for a line holding the text.
    bool wait_for(const std::string& part) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return output_.find(part) != std::string::npos; });
    }
    void close_input() { child_->stdin_pipe().reset(); }
    void kill() { child_->kill_tree(SIGKILL); }
    // The exit status once it ended (hang guard: 60 s).
    std::optional<system::process::ExitStatus> wait() {
        auto ended = child_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        if (reader_.joinable()) reader_.join();
        if (!ended || !*ended) return std::nullopt;
        return **ended;
    }

private:
    std::optional<system::process::Child> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};

Value saved(const stdfs::path& file) {
    const std::string text = morvellan_test::read_file(file);
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text.substr(0, 200);
    return parsed ? *parsed : Value::object();
}

TEST(TurnLoopInput, TheBridgeEndsWithZeroWhenInputClosesDuringAnApproval) {
    Standin standin;
    stdfs::create_directories(morvellan_test::test_dir() / "project");
    Bridge bridge(child::request({{"baseUrl", standin.base_url()},
                                  {"mode", "supervised"},
                                  {"text", R"(TOOL: write_file {"path":"b.txt","content":"x"})"}}));
    ASSERT_TRUE(bridge.wait_for(R"("type":"api.approval")"));
    bridge.close_input();
    const auto status = bridge.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(stdfs::exists(morvellan_test::test_dir() / "project" / "b.txt"));
    std::vector<Value> files;
    for (const auto& entry : stdfs::directory_iterator(child::sessions_dir())) files.push_back(saved(entry.path()));
    ASSERT_EQ(files.size(), 1u);
    const auto messages = files[0]["messages"].get<std::vector<Value>>();
    EXPECT_EQ(morvellan_test::TurnFixture::roles(messages), (std::vector<std::string>{"user", "assistant", "tool"}));
    EXPECT_TRUE(every_call_answered(messages));
}

TEST(TurnLoopKill, AKillAtAnyMomentLeavesASessionTheNextTurnContinues) {
    Standin standin;
    // No compaction: the next turn sends the whole conversation it found.
    standin.set_context_length(100'000'000);
    const stdfs::path project = morvellan_test::test_dir() / "project";
    stdfs::create_directories(project);
    std::ofstream(project / "a.txt") << std::string(3000, 'a') << "\n";
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // An empty session, so that the file is looked for and found; the stand-in asks for the
        // same read for ever.
        const std::string id = "kill-" + std::to_string(round);
        const stdfs::path file = child::sessions_dir() / (id + ".json");
        stdfs::create_directories(child::sessions_dir());
        std::ofstream(file) << R"({"messages":[]})";
        {
            // Odd rounds end in the middle of a call, while its approval waits.
            const bool at_approval = round % 2 == 1;
            const std::size_t before = standin.seen().size();
            Bridge bridge(child::request({{"baseUrl", standin.base_url()},
                                          {"sessionId", id},
                                          {"mode", at_approval ? "supervised" : "auto"},
                                          {"text", at_approval ? R"(TOOL: write_file {"path":"b.txt","content":"x"})"
                                                               : R"(TOOL: read_file {"path":"a.txt"})"}}));
            if (at_approval) {
                ASSERT_TRUE(bridge.wait_for(R"("type":"api.approval")"));
            } else {
                const std::size_t requests = 2 + random() % 40;
                ASSERT_GE(standin.wait_seen(before + requests, std::chrono::seconds(60)), before + requests);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            bridge.kill();
            const auto status = bridge.wait();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->signal, SIGKILL);
        }
        const Value left = saved(file);
        ASSERT_TRUE(left["messages"].is_array());
        const auto messages = left["messages"].get<std::vector<Value>>();
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(every_call_answered(messages));

        // The next turn sends all of it (the stand-in refuses a call left unanswered) and ends.
        const child::Run next = child::run(
            "", child::line(child::request({{"baseUrl", standin.base_url()}, {"sessionId", id}, {"text", "hello"}})));
        EXPECT_FALSE(next.hung);
        EXPECT_EQ(next.status.code, 0);
        for (const auto& event : next.events) EXPECT_NE(event["type"], "api.error") << json::write_text(event);
        const auto seen = standin.seen();
        ASSERT_FALSE(seen.empty());
        const auto sent = json::parse(seen.back().body).value()["messages"].get<std::vector<Value>>();
        ASSERT_GE(sent.size(), messages.size() + 1);
        EXPECT_EQ(std::vector<Value>(sent.end() - static_cast<std::ptrdiff_t>(messages.size()) - 1, sent.end() - 1),
                  messages);
        const auto after = saved(file)["messages"].get<std::vector<Value>>();
        ASSERT_GE(after.size(), 2u);
        EXPECT_EQ(after.back(), (Value{{"role", "assistant"}, {"content", "Hello from the stand-in."}}));
        EXPECT_EQ(after[after.size() - 2], (Value{{"role", "user"}, {"content", "hello"}}));
        EXPECT_TRUE(every_call_answered(after));
    }
}

}  // namespace
}  // namespace morvellan_server::harness::agent::turn
