// The application's side of a built-in agent turn for the tool-call tests: an agent state whose
// input channel it feeds, the event lines it reads back, and its answers to the lines that wait
// for one (approvals, checks, forwarded calls, questions).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/calls/run_tool_call.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "harness/agent/turn/system_prompt.h"
#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "harness/tools/describe/catalogue.h"
#include "json/value.h"
#include "provider/mcp/mcp_tool.h"
#include "support/test_dir.h"

namespace morvellan_test {

class App {
public:
    using Answer = std::function<std::optional<morvellan_server::json::Value>(const morvellan_server::json::Value&)>;

    App()
        : writer_([this](std::string_view line) {
              auto event = morvellan_server::json::parse(line).value();
              std::optional<morvellan_server::json::Value> reply;
              {
                  std::lock_guard lock(mutex_);
                  events_.push_back(event);
                  if (answer_ && waits(event)) reply = answer_(event);
              }
              changed_.notify_all();
              if (reply) turn.input->send(std::move(*reply));
          }) {
        root = test_dir() / "project";
        std::filesystem::create_directories(root);
        turn.request.root = root.string();
        turn.working_folder = root;
        turn.request.sessionsDir = (test_dir() / "sessions").string();
        turn.session_id = "4b1c0e52-7b1f-4e7a-9a3a-3d2b1f0c9e11";
        turn.request.mode = morvellan_server::types::AccessMode::Supervised;
        turn.input = std::make_shared<morvellan_server::system::channel::Channel<morvellan_server::json::Value>>();
        turn.tools = every_built_in_tool();
    }

    // Every built-in tool, as though the turn had offered them all: the catalogue outside plan
    // mode with computer use on, and propose_plan.
    static morvellan_server::json::Value every_built_in_tool() {
        namespace ht = morvellan_server::harness::tools;
        const bool was = ht::computer_use_switch::computer_use_enabled();
        ht::computer_use_switch::set_computer_use_enabled(true);
        morvellan_server::json::Value all = ht::describe::tool_definitions(false);
        ht::computer_use_switch::set_computer_use_enabled(was);
        all.push_back(ht::describe::tool_definitions(true).back());
        return all;
    }
    // An MCP tool of the request, offered with the others.
    void offer(morvellan_server::provider::mcp::McpTool tool) {
        morvellan_server::harness::agent::turn::mcp_tool_definitions({tool}, turn.tools);
        turn.request.mcpTools.push_back(std::move(tool));
    }

    // How the application answers every line that waits; none leaves the wait open.
    void answer(Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
    // Allows (or refuses) every approval and check, and answers forwarded calls with the output.
    void allow_all(bool allow = true) {
        answer([allow](const morvellan_server::json::Value& event) -> std::optional<morvellan_server::json::Value> {
            return morvellan_server::json::Value{{"type", "reply"}, {"id", event["id"]}, {"allow", allow}};
        });
    }

    morvellan_server::harness::agent::calls::CallOutcome call(std::string id, std::string name, std::string arguments) {
        return morvellan_server::harness::agent::calls::run_tool_call(
            turn, {.id = std::move(id), .name = std::move(name), .arguments = std::move(arguments)});
    }

    std::vector<morvellan_server::json::Value> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The `type`s of the events, in order.
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& event : events()) out.push_back(event.value("type", ""));
        return out;
    }
    morvellan_server::json::Value last(std::string_view type) const {
        const auto all = events();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->value("type", "") == type) return *it;
        return nullptr;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Waits (hang guard: 60 s) until at least `count` events were written.
    bool wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
    }

    std::filesystem::path root;
    morvellan_server::harness::agent::turn::AgentTurn turn;

private:
    static bool waits(const morvellan_server::json::Value& event) {
        const std::string type = event.value("type", "");
        return type == "api.approval" || type == "api.check" || type == "api.mcp_call" || type == "api.question";
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<morvellan_server::json::Value> events_;
    Answer answer_;
    morvellan_server::harness::agent::turn::ScopedEventWriter writer_;
};

}  // namespace morvellan_test
