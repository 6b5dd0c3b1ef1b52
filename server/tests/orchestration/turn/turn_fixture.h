// Whole turns through the server library: a real store, the scripted stand-in agent of
// tests/peers as the Claude kind's program, and a test agent layer whose parser reads a small JSON
// line form of the parsed events. Each start takes the next script; the events the server emits,
// the starts and the plugin hooks are recorded for the test to read.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "events/server_event.h"
#include "json/codec.h"
#include "json/value.h"
#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/runner/start.h"
#include "orchestration/turn/runner/stop.h"
#include "orchestration/turn/upward.h"
#include "plugins/turn_hooks.h"
#include "provider/turn/dispatch.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "types/background_task.h"

#ifndef MORVELLAN_TEST_PEERS_SRC
#error "MORVELLAN_TEST_PEERS_SRC names tests/peers"
#endif

namespace morvellan_test {

namespace ms = morvellan_server;
namespace out = morvellan_server::events;
namespace parsed = morvellan_server::provider::parsed;

inline std::string scripted_agent() { return std::string(MORVELLAN_TEST_PEERS_SRC) + "/scripted_agent.sh"; }

// One line of the test layer's form for the agent to print: {"t": kind, ...members}.
inline std::string line(const std::string& kind, ms::json::Value members = ms::json::Value::object()) {
    members["t"] = kind;
    return "out " + members.dump();
}
inline std::string text_line(const std::string& text) { return line("text", {{"text", text}}); }
inline std::string tool_line(const std::string& id, const std::string& name, const std::string& summary) {
    return line("tool", {{"id", id}, {"name", name}, {"summary", summary}});
}
inline std::string tool_done_line(const std::string& id, const std::string& output, bool error = false) {
    return line("toolDone", {{"id", id}, {"output", output}, {"error", error}});
}

// The test layer's parser: one line of the form above to its parsed events; anything else none.
inline std::vector<parsed::ParsedEvent> parse_test_line(const ms::json::Value& value, std::string_view reply_id) {
    if (!value.is_object() || !value.contains("t") || !value["t"].is_string()) return {};
    const std::string kind = value["t"];
    const std::string reply(reply_id);
    auto text = [&](const char* name) { return value.value(name, std::string()); };
    if (kind == "text") return {out::ServerEvent(out::TextDelta{reply, text("text")})};
    if (kind == "tool") {
        ms::types::ToolCall tool;
        tool.id = text("id");
        tool.name = text("name");
        tool.summary = text("summary");
        return {out::ServerEvent(out::ToolStarted{reply, tool})};
    }
    if (kind == "toolDone")
        return {out::ServerEvent(out::ToolFinished{reply, text("id"), value.value("error", false), text("output")})};
    if (kind == "file") return {out::ServerEvent(out::FileTouched{reply, text("path")})};
    if (kind == "error") return {parsed::Error{text("text")}};
    if (kind == "sessionId") return {parsed::SessionId{text("id")}};
    if (kind == "sessionLost") return {parsed::SessionLost{}};
    if (kind == "steerAccepted") return {parsed::SteerAccepted{}};
    if (kind == "steerRefused") return {parsed::SteerRefused{text("reason")}};
    if (kind == "turnFinished") return {parsed::TurnFinished{}};
    if (kind == "agentTurnId") return {parsed::AgentTurnId{text("id")}};
    if (kind == "goal") {
        std::optional<std::uint32_t> checks;
        if (value.contains("checks")) checks = value["checks"].get<std::uint32_t>();
        return {parsed::GoalEvent{parsed::GoalObjective{text("objective"), checks}}};
    }
    if (kind == "goalChecked") return {parsed::GoalEvent{parsed::GoalChecked{}}};
    if (kind == "goalChecking") return {parsed::GoalEvent{parsed::GoalAnswerEnded{}}};
    if (kind == "goalCleared") return {parsed::GoalEvent{parsed::GoalCleared{}}};
    if (kind == "taskStarted") {
        ms::types::BackgroundTask task;
        task.toolId = text("toolId");
        task.taskId = text("taskId");
        task.kind = "local_agent";
        task.status = ms::types::BackgroundTaskStatus::Running;
        return {parsed::TaskInfo{parsed::TaskStarted{task, text("taskId"), true, true}}};
    }
    if (kind == "taskEnded")
        return {parsed::TaskInfo{
            parsed::TaskEnded{text("taskId"), std::nullopt, std::nullopt, ms::types::BackgroundTaskStatus::Done}}};
    return {};
}

// What the tests hand the agent layer and what it saw.
struct ScriptedLaunches {
    std::mutex lock;
    std::deque<std::vector<std::string>> scripts;  // one per start, taken in order
    std::vector<ms::provider::turn::LaunchInput> launches;
};
inline ScriptedLaunches& scripted() {
    static ScriptedLaunches s;
    return s;
}

// The Claude kind's table entry for the tests: the stand-in agent run with the start's script as
// its steps; its first input is the prompt as one text line, which the step "echo-input" prints.
inline ms::provider::turn::KindEntry test_layer() {
    ms::provider::turn::KindEntry entry;
    entry.program = []() -> ms::Result<sp::Command> {
        sp::Command command;
        command.program = "sh";
        command.args = {scripted_agent()};
        const std::string marker = test_marker();
        const auto eq = marker.find('=');
        command.set_env(marker.substr(0, eq), marker.substr(eq + 1));
        return command;
    };
    entry.launch_args = [](const ms::provider::turn::LaunchInput& input) -> ms::Result<std::vector<std::string>> {
        auto& s = scripted();
        std::lock_guard lock(s.lock);
        s.launches.push_back(input);
        std::vector<std::string> steps{"exit 0"};
        if (!s.scripts.empty()) {
            steps = std::move(s.scripts.front());
            s.scripts.pop_front();
        }
        return steps;
    };
    entry.first_input = [](const ms::provider::turn::LaunchInput& input) {
        return std::vector<std::string>{ms::json::Value{{"t", "text"}, {"text", input.text}}.dump()};
    };
    entry.parse_line = [](const ms::json::Value& value, const ms::provider::turn::ParseContext&,
                          std::string_view reply_id) { return parse_test_line(value, reply_id); };
    return entry;
}

class TurnTest : public AgentTest {
protected:
    // The server's upward calls, with the queued-message sender recorded instead of run and, when
    // the test sets `send_as_person_`, the goal-stop sends recorded too.
    class RecordedUpward final : public ms::orchestration::turn::Upward {
    public:
        RecordedUpward(std::shared_ptr<ms::orchestration::turn::Upward> real, TurnTest& test)
            : real_(std::move(real)), test_(test) {}
        ms::Status send_as_person(std::string_view chat_id, std::string text) override {
            // A copy under the lock: a test may swap the sender while a turn's end calls it.
            std::function<ms::Status(std::string_view, std::string)> sender;
            {
                std::lock_guard lock(test_.events_lock_);
                sender = test_.send_as_person_;
            }
            if (sender) return sender(chat_id, std::move(text));
            return real_->send_as_person(chat_id, std::move(text));
        }
        void release_queued(std::string chat_id) override {
            if (test_.run_queued_senders_) return real_->release_queued(std::move(chat_id));
            {
                std::lock_guard lock(test_.events_lock_);
                test_.queued_senders_.push_back(std::move(chat_id));
                ++test_.recorded_;
            }
            test_.events_changed_.notify_all();
        }

    private:
        std::shared_ptr<ms::orchestration::turn::Upward> real_;
        TurnTest& test_;
    };

    struct Hook {
        std::string event;
        std::string status;
        bool operator==(const Hook&) const = default;
    };

    void SetUp() override {
        ms::provider::turn::install(ms::types::AgentKind::Claude, test_layer());
        {
            auto& s = scripted();
            std::lock_guard lock(s.lock);
            s.scripts.clear();
            s.launches.clear();
        }
        const auto home = std::filesystem::path(std::getenv("HOME"));
        ms::ServerStartUp start_up = ms::ServerStartUp::standard();
        start_up.spawn_system_json_writer = [](const std::filesystem::path&) {};
        start_up.register_relay_handlers = [](const std::shared_ptr<ms::Server>&) {};
        auto created = ms::Server::create(
            ms::Folders::create(home / ".config", home / ".local/share", home / ".cache"), home / "app-local",
            [this](out::AgentEventPayload payload) {
                if (on_event_) on_event_(payload);
                {
                    std::lock_guard lock(events_lock_);
                    events_.push_back(std::move(payload));
                    ++recorded_;
                }
                events_changed_.notify_all();
            },
            start_up);
        MV_ASSERT_OK(created);
        server_ = *created;
        ms::plugins::turn_hooks::install(
            [this](const ms::settings::Settings&, const ms::plugins::turn_hooks::TurnHookRequest& request) {
                if (request.event == "userPromptSubmit" && hold_start_) hold_start_();
                {
                    std::lock_guard lock(events_lock_);
                    hooks_.push_back({request.event, request.status});
                    ++recorded_;
                }
                events_changed_.notify_all();
                return std::vector<std::string>{};
            });
        upward_ = std::make_shared<RecordedUpward>(server_->upward, *this);
        server_->upward = upward_;
    }

    void TearDown() override {
        // Every turn ends before the server goes: a stuck one is stopped so the test can fail cleanly.
        if (!settled()) {
            ADD_FAILURE() << "a turn did not end";
            ms::orchestration::turn::runner::stop_all_turns(server_->turns);
            settled();
        }
        AgentTest::TearDown();
        ms::plugins::turn_hooks::install({});
        server_.reset();
    }

    ms::Server& server() { return *server_; }

    void add_scripts(std::vector<std::vector<std::string>> scripts) {
        auto& s = scripted();
        std::lock_guard lock(s.lock);
        for (auto& script : scripts) s.scripts.push_back(std::move(script));
    }
    std::vector<ms::provider::turn::LaunchInput> launches() {
        auto& s = scripted();
        std::lock_guard lock(s.lock);
        return s.launches;
    }

    // A chat of the test kind with one user message; in a project whose folder exists unless told.
    ms::types::Thread add_chat(const std::string& id, bool in_project = true) {
        ms::types::Thread chat;
        chat.id = id;
        chat.title = "Chat " + id;
        chat.createdAt = 1000;
        chat.agent = ms::types::AgentKind::Claude;
        if (in_project) {
            chat.projectId = "p1";
            std::filesystem::create_directories(project_dir());
            MV_EXPECT_OK(server().store->update_settings([&](ms::settings::Settings& s) {
                if (s.projects.empty()) s.projects.push_back({"p1", "Proj", project_dir().string()});
            }));
        }
        ms::types::Message user;
        user.id = id + "-u1";
        user.role = ms::types::Role::User;
        user.text = "hello";
        user.createdAt = 1000;
        user.status = ms::types::MessageStatus::Complete;
        chat.messages.push_back(user);
        MV_EXPECT_OK(server().store->insert_threads({chat}));
        return chat;
    }
    static std::filesystem::path project_dir() { return test_dir() / "project"; }
    static std::filesystem::path flag(const std::string& name) { return test_dir() / name; }
    static void release(const std::string& name) { write_file(flag(name), ""); }

    ms::Status start(const std::string& chat_id, std::string text = "hello",
                     std::vector<ms::provider::api::ImageIn> images = {}) {
        return ms::orchestration::turn::runner::start_turn(server().turn_services(),
                                                           {chat_id, std::move(text), {}, std::move(images)});
    }

    // True once no turn thread runs and no chat has a process or a start under way.
    bool settled() {
        return eventually([&] {
            if (ms::orchestration::turn::process::detached_running() != 0) return false;
            return server_->turns.live_chats().empty() && !server_->turns.any_starting();
        });
    }

    std::vector<out::ServerEvent> events(const std::string& chat_id) {
        std::lock_guard lock(events_lock_);
        std::vector<out::ServerEvent> of;
        for (const auto& payload : events_)
            if (payload.threadId == chat_id) of.push_back(payload.event);
        return of;
    }
    // The events' kinds, with the text of a text delta and the status and error of a completion.
    std::vector<std::string> shown(const std::string& chat_id) {
        std::vector<std::string> texts;
        for (const auto& event : events(chat_id)) {
            std::string text(out::type_of(event));
            if (auto* delta = std::get_if<out::TextDelta>(&event)) text += " " + delta->text;
            if (auto* done = std::get_if<out::TurnCompleted>(&event))
                text += std::string(" ") + std::string(ms::types::text(done->status)) +
                        (done->error ? " " + *done->error : "");
            if (auto* queued = std::get_if<out::MessageQueued>(&event))
                text += " " + queued->messageId + (queued->queued ? " true" : " false");
            texts.push_back(std::move(text));
        }
        return texts;
    }
    template <class Event>
    std::vector<Event> events_of(const std::string& chat_id) {
        std::vector<Event> found;
        for (auto& event : events(chat_id))
            if (auto* e = std::get_if<Event>(&event)) found.push_back(*e);
        return found;
    }
    bool wait_event(const std::string& chat_id, const std::string& type) {
        return wait_recorded([&] {
            for (const auto& event : events(chat_id))
                if (out::type_of(event) == type) return true;
            return false;
        });
    }
    // Waits until `done` holds, asking it again whenever an event, a hook or a queued-message
    // sender is recorded; false when the limit passed first. `done` reads only what is recorded.
    bool wait_recorded(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(events_lock_);
        for (;;) {
            const std::uint64_t seen = recorded_;
            lock.unlock();
            if (done()) return true;
            lock.lock();
            if (!events_changed_.wait_until(lock, deadline, [&] { return recorded_ != seen; })) break;
        }
        lock.unlock();
        return done();
    }
    std::vector<Hook> hooks() {
        std::lock_guard lock(events_lock_);
        return hooks_;
    }
    std::vector<std::string> queued_senders() {
        std::lock_guard lock(events_lock_);
        return queued_senders_;
    }
    ms::types::Thread stored(const std::string& chat_id) {
        auto chat = server().store->find_thread(chat_id);
        EXPECT_TRUE(chat.has_value());
        return chat ? *chat : ms::types::Thread{};
    }
    // The chat's live session, while it has one.
    template <class Body>
    bool with_entry(const std::string& chat_id, Body&& body) {
        const auto session = server().turns.session(chat_id);
        if (!session) return false;
        body(*session);
        return true;
    }

    // Runs inside every start while set, on the starting thread, before the agent is launched.
    std::function<void()> hold_start_;
    // Sees every event as the sink gets it, before it is recorded; set before the turn starts.
    std::function<void(const out::AgentEventPayload&)> on_event_;
    // Takes the goal-stop sends of the turns' ends while set.
    // Sets the sender that takes the goal-stop sends in place of the real one (none: the real one).
    void set_send_as_person(std::function<ms::Status(std::string_view chat_id, std::string text)> sender) {
        std::lock_guard lock(events_lock_);
        send_as_person_ = std::move(sender);
    }
    std::function<ms::Status(std::string_view chat_id, std::string text)> send_as_person_;
    // The real queued-message sender runs instead of being recorded while set.
    bool run_queued_senders_ = false;

private:
    std::shared_ptr<ms::Server> server_;
    std::mutex events_lock_;
    std::condition_variable events_changed_;
    std::uint64_t recorded_ = 0;  // events, hooks and senders recorded so far
    std::vector<out::AgentEventPayload> events_;
    std::vector<Hook> hooks_;
    std::vector<std::string> queued_senders_;
    std::shared_ptr<RecordedUpward> upward_;
};

}  // namespace morvellan_test
