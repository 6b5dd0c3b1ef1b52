// Real sh scripts as agents: started with three pipes, read by a stand-in of the output reader
// that sets `exited` once the output has ended and the process is gone, and checked afterwards
// for anything left behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orchestration/turn/process/output_lines.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/process/timings.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "persistence/store/store.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_test {

namespace process = morvellan_server::orchestration::turn::process;
namespace runner = morvellan_server::orchestration::turn::runner;
namespace sp = morvellan_server::system::process;

inline sp::Command agent_command(const std::string& script) {
    sp::Command command;
    command.program = "sh";
    command.args = {"-c", script};
    command.stdin_stream = sp::PipeStream{};
    command.stdout_stream = sp::PipeStream{};
    command.stderr_stream = sp::PipeStream{};
    const std::string marker = test_marker();
    const auto eq = marker.find('=');
    command.set_env(marker.substr(0, eq), marker.substr(eq + 1));
    return command;
}

// Waits until the condition holds; false when the limit passed first.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a session built by hand works with: a store of its own and a usage cache, one per test
// process.
struct SessionParts {
    std::filesystem::path folder;
    std::unique_ptr<morvellan_server::persistence::store::Store> store;
    runner::Locked<morvellan_server::usage::cache::UsageCache> usage;
    ~SessionParts() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};
inline SessionParts& session_parts() {
    static const std::unique_ptr<SessionParts> parts = [] {
        auto made = std::make_unique<SessionParts>();
        std::string folder = (std::filesystem::temp_directory_path() / "morvellan-sessions-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) std::abort();
        made->folder = folder;
        auto opened = morvellan_server::persistence::store::open_store(made->folder / "data");
        if (!opened) std::abort();
        made->store = std::move(*opened);
        return made;
    }();
    return *parts;
}

}  // namespace morvellan_test

namespace morvellan_test {

// A session with no process behind it, for what looks at its state alone.
inline std::shared_ptr<runner::AgentSession> bare_session(
    runner::TurnRegistry& registry, const std::string& chat_id,
    morvellan_server::types::AgentKind kind = morvellan_server::types::AgentKind::Claude) {
    runner::SessionStart start;
    start.chat_id = chat_id;
    start.kind = kind;
    auto& parts = session_parts();
    return std::make_shared<runner::AgentSession>(std::move(start),
                                                  runner::SessionServices{*parts.store, {}, registry, parts.usage, {}});
}

// One started agent and its stand-in reader.
class TestAgent {
public:
    using OnLine = std::function<void(const std::string&)>;
    // Called by the reader once the process is gone, with its `exited` flag (as a turn's end would).
    using OnEnd = std::function<void(const runner::SharedFlag&)>;

    explicit TestAgent(const std::string& script, OnLine on_line = {}, OnEnd on_end = {}) {
        auto child = sp::spawn(agent_command(script));
        MV_EXPECT_OK(child);
        if (!child) return;
        tree = child->tree();
        pid = static_cast<std::uint32_t>(child->pid());
        stdin = std::make_shared<process::StdinSlot>();
        stdin->writer = process::open_stdin_slot(std::move(child->stdin_pipe()), "chat", pid,
                                                 morvellan_server::types::AgentKind::Claude);
        exited = std::make_shared<std::atomic<bool>>(false);
        reader_ = std::thread([this, out = std::make_shared<sp::Fd>(std::move(child->stdout_pipe())),
                               err = std::make_shared<sp::Fd>(std::move(child->stderr_pipe())),
                               on_line = std::move(on_line), on_end = std::move(on_end)] {
            process::OutputLines lines(process::WatchedPipe(std::move(*out), tree));
            err->reset();
            while (auto line = lines.read_output_line()) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(*line);
                }
                changed_.notify_all();
                if (on_line) on_line(*line);
            }
            auto status = tree.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            {
                std::lock_guard lock(mutex_);
                exited->store(true);
            }
            changed_.notify_all();
            if (on_end) on_end(exited);
        });
    }
    TestAgent(const TestAgent&) = delete;
    TestAgent& operator=(const TestAgent&) = delete;
    ~TestAgent() {
        if (reader_.joinable()) {
            if (!exited->load()) tree.signal_tree(SIGKILL);
            reader_.join();
        }
    }

    // The session the registry holds for this agent, as the chat's; built once, it takes over the
    // agent's input (`stdin` is none then) and the agent keeps it.
    std::shared_ptr<runner::AgentSession> session(
        runner::TurnRegistry& registry, const std::string& chat_id,
        morvellan_server::types::AgentKind kind = morvellan_server::types::AgentKind::Claude,
        std::optional<std::string> scope = std::nullopt) {
        runner::SessionStart start;
        start.chat_id = chat_id;
        start.cwd = test_dir();
        start.kind = kind;
        start.scope = std::move(scope);
        start.pid = pid;
        start.tree = tree;
        start.exited = exited;
        auto& parts = session_parts();
        auto made = std::make_shared<runner::AgentSession>(
            std::move(start), runner::SessionServices{*parts.store, {}, registry, parts.usage, {}});
        {
            std::lock_guard lock(stdin->lock);
            made->open_input(std::move(stdin->writer));
        }
        stdin.reset();
        session_ = made;
        return made;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool wait_line(const std::string& line) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }
    // The reader marks the exit once the output ended and the process was waited for.
    bool wait_exited() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return exited->load(); });
    }
    bool alive() const { return !exited->load(); }

    sp::TreeHandle tree;
    std::uint32_t pid = 0;
    std::shared_ptr<process::StdinSlot> stdin;  // the agent's input until a session takes it
    runner::SharedFlag exited;

private:
    std::shared_ptr<runner::AgentSession> session_;  // lives as long as the agent, as its input did
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // a line came or the exit was marked
    std::vector<std::string> lines_;
    std::thread reader_;
};

// Short waits for the tests; after each test, every detached thread has ended and no process of
// the test nor any zombie child is left.
class AgentTest : public ::testing::Test {
protected:
    static process::Timings short_timings() {
        process::Timings t;
        t.watchdog_period = std::chrono::milliseconds(20);
        t.kill_grace = std::chrono::milliseconds(300);
        // Long enough for a loaded machine to run the agent on its last line before the stop.
        t.last_line_delay = std::chrono::milliseconds(1000);
        t.interrupt_wait = std::chrono::milliseconds(400);
        t.shutdown_wait = std::chrono::milliseconds(400);
        t.poll_step = std::chrono::milliseconds(10);
        t.exit_silence = std::chrono::milliseconds(200);
        return t;
    }

    void TearDown() override {
        EXPECT_TRUE(eventually([] { return process::detached_running() == 0; })) << "a turn thread is still running";
        EXPECT_EQ(wait_marked_gone(test_marker(), std::chrono::seconds(20)), std::vector<pid_t>{});
        EXPECT_TRUE(eventually([] {
            StandInInit::reap_orphans();
            return zombie_children_of(::getpid()).empty();
        })) << "a zombie is left";
    }

    StandInInit init_;
    process::ScopedTimings timings_{short_timings()};
};

}  // namespace morvellan_test
