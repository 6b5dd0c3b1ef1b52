// Whole turns whose stand-in agent lives on after it reports the end of its turn: the test agent
// layer serves every kind the test names, answers an interrupt with a line of its own, and the
// goal-stop texts that a turn's end sends are recorded.
#pragma once

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/claude/input/input.h"
#include "provider/claude/parse/stream.h"
#include "provider/turn/dispatch.h"
#include "support/model_standin.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "system/host/command.h"

namespace morvellan_test {

class LiveAgentTest : public TurnTest {
protected:
    using Kind = ms::types::AgentKind;

    void SetUp() override {
        TurnTest::SetUp();
        for (Kind kind : {Kind::Codex, Kind::OpenCode}) saved_[kind] = ms::provider::turn::entry(kind);
        auto layer = test_layer();
        layer.interrupt = [](const ms::provider::turn::LiveTurn&) -> std::optional<std::string> {
            return ms::json::Value{{"t", "interrupt"}}.dump();
        };
        for (Kind kind : {Kind::Claude, Kind::Codex, Kind::OpenCode}) ms::provider::turn::install(kind, layer);
        set_send_as_person([this](std::string_view chat_id, std::string text) -> ms::Status {
            std::lock_guard lock(sent_lock_);
            sent_.push_back(std::string(chat_id) + ": " + text);
            return {};
        });
    }
    void TearDown() override {
        TurnTest::TearDown();
        for (auto& [kind, entry] : saved_) ms::provider::turn::install(kind, entry);
    }

    // A chat of the kind, with the goal and the agent session when given.
    void add_kind_chat(const std::string& id, Kind kind, std::optional<ms::types::Goal> goal = std::nullopt,
                       std::optional<std::string> session = std::nullopt) {
        add_chat(id);
        MV_ASSERT_OK(server().store->update_thread(id, [&](ms::types::Thread& t) {
            t.agent = kind;
            t.goal = goal;
            t.sessionId = session;
        }));
    }
    // A chat of the kind in the access mode, resuming the agent session when given.
    void add_chat_in(const std::string& id, Kind kind, ms::types::AccessMode mode,
                     std::optional<std::string> session = std::nullopt) {
        add_kind_chat(id, kind, std::nullopt, std::move(session));
        MV_ASSERT_OK(server().store->update_thread(id, [&](ms::types::Thread& t) { t.accessMode = mode; }));
    }
    // The pinned Claude CLI at `cli` talking to the model stand-in at `url`, with a private TMPDIR
    // and the test's marker.
    static std::function<ms::Result<sp::Command>()> claude_at_standin(const std::filesystem::path& cli,
                                                                      const std::string& url) {
        return [cli, url]() -> ms::Result<sp::Command> {
            sp::Command command = ms::system::host::hidden_command_path(cli);
            command.set_env("TMPDIR", (test_dir() / "tmp").string())
                .set_env("ANTHROPIC_BASE_URL", url)
                .set_env("ANTHROPIC_API_KEY", "sk-stand-in")
                .set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1")
                .remove_env("CLAUDE_CONFIG_DIR");
            const std::string marker = test_marker();
            const auto eq = marker.find('=');
            command.set_env(marker.substr(0, eq), marker.substr(eq + 1));
            return command;
        };
    }
    // The app's own Claude Code launch, input and parser around the pinned CLI at `cli`, talking to
    // the model stand-in at `url`.
    static ms::provider::turn::KindEntry real_claude_entry(const std::filesystem::path& cli, const std::string& url) {
        namespace claude = ms::provider::claude;
        ms::provider::turn::KindEntry entry;
        entry.program = claude_at_standin(cli, url);
        entry.launch_args = [](const ms::provider::turn::LaunchInput& input) {
            return claude::input::process_args(
                {input.session_id, input.model, input.effort, input.access_mode, input.plan_mode});
        };
        entry.first_input = [](const ms::provider::turn::LaunchInput& input) {
            return std::vector<std::string>{claude::input::user_message(input.text, {})};
        };
        entry.parse_line = [](const ms::json::Value& line, const ms::provider::turn::ParseContext& context,
                              std::string_view reply_id) {
            return claude::parse::parse_line(line, context.project_folder, reply_id);
        };
        entry.interrupt = [](const ms::provider::turn::LiveTurn&) -> std::optional<std::string> {
            return claude::input::interrupt_request();
        };
        return entry;
    }
    // A user message of the chat, marked as handed to the agent.
    void add_user_message(const std::string& chat_id, const std::string& id, bool steer, bool queued) {
        ms::types::Message message;
        message.id = id;
        message.role = ms::types::Role::User;
        message.text = id;
        message.steer = steer;
        message.queued = queued;
        MV_ASSERT_OK(
            server().store->update_thread(chat_id, [&](ms::types::Thread& t) { t.messages.push_back(message); }));
        server().turns.hand_over(id);
    }

    // The agent sits idle: its entry is there, its turn finished, its process alive.
    bool idle(const std::string& chat_id) {
        bool is_idle = false;
        with_entry(chat_id,
                   [&](runner::AgentSession& agent) { is_idle = agent.turn_finished.load() && !agent.exited->load(); });
        return is_idle;
    }
    bool input_open(const std::string& chat_id) {
        bool open = false;
        with_entry(chat_id, [&](runner::AgentSession& agent) { open = !agent.input_closed(); });
        return open;
    }
    // Writes a line into the chat's live agent, as a message for the idle agent is written.
    bool write_to_agent(const std::string& chat_id, const std::string& line) {
        bool taken = false;
        with_entry(chat_id, [&](runner::AgentSession& agent) { taken = agent.send_line(line); });
        return taken;
    }
    // Ends the chat's idle agent the way the watchdog does and waits until every turn is over.
    bool retire(const std::string& chat_id) {
        runner::retire_agent(server().turns, chat_id);
        return settled();
    }
    bool has_message(const std::string& chat_id, const std::string& message_id) {
        bool found = false;
        with_entry(chat_id, [&](runner::AgentSession& agent) {
            found = agent.queued().contains(message_id) || agent.steering().contains(message_id);
        });
        return found;
    }
    bool handed_over(const std::string& id) { return server().turns.handed_over(id); }
    // The process has ended: gone, or a zombie that the process layer reaps once let go.
    static bool process_ended(pid_t pid) {
        if (pid <= 0) return false;
        if (::kill(pid, 0) != 0) return errno == ESRCH;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    }
    std::vector<std::string> sent() {
        std::lock_guard lock(sent_lock_);
        return sent_;
    }
    // The goals the chat's goalUpdated events carried ("none" for a cleared goal).
    std::vector<std::string> goals_shown(const std::string& chat_id) {
        std::vector<std::string> goals;
        for (const auto& update : events_of<out::GoalUpdated>(chat_id))
            goals.push_back(update.goal ? update.goal->objective + " " +
                                              ms::json::to_value(update.goal->status).get<std::string>()
                                        : "none");
        return goals;
    }

private:
    std::map<Kind, ms::provider::turn::KindEntry> saved_;
    std::mutex sent_lock_;
    std::vector<std::string> sent_;
};

// The pinned Claude Code CLI as the Claude kind, against the model stand-in; skipped without it.
class RealClaudeTest : public LiveAgentTest {
protected:
    void SetUp() override {
        LiveAgentTest::SetUp();
        MV_REQUIRE_PEER(cli, "claude");
        std::filesystem::create_directories(test_dir() / "tmp");
        ms::provider::turn::install(Kind::Claude, real_claude_entry(cli, model_.base_url()));
    }

    ModelStandin model_;
};

inline ms::types::Goal goal_of(const std::string& objective, ms::types::GoalStatus status, std::uint64_t started = 5) {
    ms::types::Goal goal;
    goal.objective = objective;
    goal.status = status;
    goal.startedAt = started;
    return goal;
}

}  // namespace morvellan_test
