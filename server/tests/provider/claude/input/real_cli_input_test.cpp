// The lines written by this module, and the answers built from parsed requests, driving the pinned
// Claude Code CLI (scripts/peers.sh) through whole turns against the model stand-in; skipped when
// the CLI or python3 is missing. The control requests (interrupt, stop, background tasks) run in
// launch/real_cli_test.cpp, against the CLI as the launch builders start it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.h"
#include "provider/claude/input/input.h"
#include "provider/claude/parse/stream.h"
#include "support/parsed_events.h"
#include "support/peers.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace morvellan_server::provider::claude::input {
namespace {

namespace fs = std::filesystem;
namespace process = system::process;
using Clock = std::chrono::steady_clock;

const fs::path kFixtures = fs::path(MORVELLAN_CLAUDE_FIXTURES);
// A tiny PNG: one transparent pixel.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Lines of a child's output, read with a deadline so a silent CLI fails the test instead of hanging.
class Lines {
public:
    explicit Lines(process::Fd& fd) : fd_(fd) {}
    std::optional<std::string> next(Clock::time_point deadline) {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(fd_.get(), chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    process::Fd& fd_;
    std::string buffer_;
};

class RealClaudeInput : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(cli, "claude");
        auto python = process::find_executable("python3", std::getenv("PATH") ? std::getenv("PATH") : "", "/");
        if (!python) GTEST_SKIP() << "python3 is needed for the model stand-in";
        process::Command standin;
        standin.program = python->string();
        standin.args = {(kFixtures / "model_standin.py").string()};
        standin.stdin_stream = process::NullStream{};
        standin.stdout_stream = process::PipeStream{};
        auto started = process::spawn(standin);
        MV_ASSERT_OK(started);
        model_.emplace(std::move(*started));
        Lines port_line(model_->stdout_pipe());
        auto port = port_line.next(Clock::now() + std::chrono::seconds(60));
        ASSERT_TRUE(port) << "the stand-in gave no port";

        for (const char* sub : {"home", "tmp", "project"}) fs::create_directories(dir_ / sub);
        process::Command command;
        command.program = cli.string();
        command.args = {"-p",
                        "--input-format",
                        "stream-json",
                        "--output-format",
                        "stream-json",
                        "--verbose",
                        "--include-partial-messages",
                        "--permission-prompt-tool",
                        "stdio",
                        "--model",
                        "claude-sonnet-4-5"};
        command.cwd = dir_ / "project";
        command.set_env("HOME", (dir_ / "home").string())
            .set_env("TMPDIR", (dir_ / "tmp").string())
            .set_env("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + *port)
            .set_env("ANTHROPIC_API_KEY", "sk-stand-in")
            .set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
            .set_env("DISABLE_AUTOUPDATER", "1")
            .remove_env("CLAUDE_CONFIG_DIR")
            .remove_env("CLAUDECODE");
        command.stdin_stream = process::PipeStream{};
        command.stdout_stream = process::PipeStream{};
        command.stderr_stream = process::NullStream{};
        auto child = process::spawn(command);
        MV_ASSERT_OK(child);
        claude_.emplace(std::move(*child));
        lines_.emplace(claude_->stdout_pipe());
    }

    void TearDown() override {
        for (auto* child : {&claude_, &model_}) {
            if (!*child) continue;
            (*child)->kill_tree(SIGKILL);
            (void)(*child)->wait_for(std::chrono::seconds(20));
        }
    }

    void send(const std::string& line) { MV_ASSERT_OK(system::write_all(claude_->stdin_pipe().get(), line + "\n")); }

    // Parses every line until the turn is finished; `on_event` may answer.
    std::vector<std::string> turn(const std::function<void(const parsed::ParsedEvent&)>& on_event = {}) {
        std::vector<std::string> seen;
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (auto text = lines_->next(deadline)) {
            auto line = json::parse(*text);
            if (!line) continue;
            for (const auto& e : parse::parse_line(*line, (dir_ / "project").string(), "r1")) {
                seen.push_back(morvellan_test::describe(e));
                if (on_event) on_event(e);
                if (std::holds_alternative<parsed::TurnFinished>(e)) return seen;
            }
        }
        ADD_FAILURE() << "the turn did not finish";
        return seen;
    }

    // Answers each permission request with `decision` and `answers`, through the parsed reply key.
    std::function<void(const parsed::ParsedEvent&)> answering(Decision decision, types::Answers answers = {}) {
        return [this, decision, answers](const parsed::ParsedEvent& e) {
            if (auto* approval = std::get_if<parsed::ApprovalRequest>(&e)) {
                send(permission_response(approval->replyKey, decision, answers));
            }
        };
    }

    static bool has(const std::vector<std::string>& events, std::string_view prefix) {
        for (const auto& e : events) {
            if (e.starts_with(prefix)) return true;
        }
        return false;
    }

    static std::string all(const std::vector<std::string>& events) {
        std::string text;
        for (const auto& e : events) text += "\n  " + e;
        return text;
    }

    fs::path dir_ = morvellan_test::test_dir();
    std::optional<process::Child> model_;
    std::optional<process::Child> claude_;
    std::optional<Lines> lines_;
};

TEST_F(RealClaudeInput, AllowedCommandRuns) {
    send(user_message("BASH please", {}));
    const auto events = turn(answering(Decision::Allow));
    EXPECT_TRUE(has(events, "approval Run command | touch made-by-bash.txt | command touch made-by-bash.txt"))
        << all(events);
    EXPECT_TRUE(has(events, "toolFinished toolu_")) << all(events);
    EXPECT_FALSE(has(events, "error")) << all(events);
    // The echoed input is what ran.
    EXPECT_TRUE(fs::exists(dir_ / "project/made-by-bash.txt"));
}

TEST_F(RealClaudeInput, DeniedCommandDoesNotRun) {
    send(user_message("BASH please", {}));
    const auto events = turn(answering(Decision::Deny, {{"ignored", {"x"}}}));
    EXPECT_TRUE(has(events, "toolFinished toolu_")) << all(events);
    bool denied = false;
    for (const auto& e : events)
        denied = denied || (e.find(" error The user denied this action.") != std::string::npos);
    EXPECT_TRUE(denied) << all(events);
    EXPECT_FALSE(fs::exists(dir_ / "project/made-by-bash.txt"));
}

TEST_F(RealClaudeInput, AnswersReachTheModel) {
    send(user_message("ASK me", {}));
    const auto events = turn(answering(Decision::Allow, {{"Which colour?", {"Red", "Blue"}}}));
    EXPECT_TRUE(has(events, "approval Question | Which colour? | 1 questions")) << all(events);
    std::string text;
    for (const auto& e : events) {
        if (e.starts_with("text ")) text += e.substr(5);
    }
    EXPECT_NE(text.find("\"Which colour?\"=\"Red, Blue\""), std::string::npos) << all(events);
}

TEST_F(RealClaudeInput, ImagesReachTheModel) {
    send(user_message("IMAGE here", {{kPng, "image/png"}, {kPng, "image/png"}}));
    const auto events = turn();
    std::string text;
    for (const auto& e : events) {
        if (e.starts_with("text ")) text += e.substr(5);
    }
    EXPECT_EQ(text, "Saw 2 images.") << all(events);
}

}  // namespace
}  // namespace morvellan_server::provider::claude::input
