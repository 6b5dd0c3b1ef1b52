// A real store with one project and its chats, an agent registry filled by the test, and the
// events the custom-agent steps publish, each as its JSON text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/chat/roles.h"
#include "agents/registry.h"
#include "events/event_sink.h"
#include "json/codec.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "types/thread.h"

namespace morvellan_test {

inline morvellan_server::agents::CustomAgent custom_agent(std::string name, std::string instructions,
                                                          bool primary = false,
                                                          std::optional<std::string> model = std::nullopt) {
    morvellan_server::agents::CustomAgent agent;
    agent.path = "/agents/" + name + ".md";
    agent.name = std::move(name);
    agent.instructions = std::move(instructions);
    agent.primary = primary;
    agent.model = std::move(model);
    return agent;
}

class ChatAgentsTest : public StoreTest {
protected:
    void SetUp() override {
        open();
        std::filesystem::create_directories(project_);
        MV_ASSERT_OK(store().update_settings([&](morvellan_server::settings::Settings& s) {
            s.projects.push_back({"p1", "One", project_.string()});
        }));
        MV_ASSERT_OK(store().insert_threads({chat("c")}));
    }

    void set_agents(std::vector<morvellan_server::agents::CustomAgent> agents) {
        registry_.set_agents(
            std::make_shared<const std::vector<morvellan_server::agents::CustomAgent>>(std::move(agents)));
    }
    void set_role(std::optional<std::string> role, bool pending) {
        MV_ASSERT_OK(store().update_thread("c", [&](morvellan_server::types::Thread& t) {
            t.role = role;
            t.role_pending = pending;
        }));
    }
    morvellan_server::types::Thread stored() { return *store().find_thread("c"); }

    morvellan_server::agents::chat::Services services() { return {store(), sink_, registry_}; }

    // The events published so far for the chat "c", as JSON texts; other chats' are marked.
    std::vector<std::string> events() {
        std::lock_guard lock(lock_);
        return events_;
    }
    void forget_events() {
        std::lock_guard lock(lock_);
        events_.clear();
    }

    std::filesystem::path project_ = test_dir() / "project";
    morvellan_server::agents::AgentRegistry registry_{test_dir() / "config" / "agents"};

private:
    std::mutex lock_;
    std::vector<std::string> events_;
    morvellan_server::events::EventSink sink_ = [this](morvellan_server::events::AgentEventPayload payload) {
        std::lock_guard lock(lock_);
        events_.push_back((payload.threadId == "c" ? "" : payload.threadId + ": ") +
                          morvellan_server::json::to_text(payload.event));
    };
};

}  // namespace morvellan_test
