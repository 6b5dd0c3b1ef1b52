#include "threads/title/title.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "events/server_event.h"
#include "folders.h"
#include "json/value.h"
#include "orchestration/messages/send/send.h"
#include "persistence/store/chat_changes.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/title/http_peer.h"

namespace morvellan_server::threads::title {
namespace {

namespace fs = std::filesystem;
namespace out = events;
using morvellan_test::HttpPeer;
using morvellan_test::ScopedEnv;
using types::AgentKind;

class TitleThread : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = open_server();
        // The server handed over its configuration folder: the chats' model is saved there.
        MV_ASSERT_OK(provider::api::config::save_providers(
            {morvellan_test::api_provider("local", "Local", peer_.url(), {"small"})}));
    }

    std::shared_ptr<Server> open_server() {
        const fs::path home = std::getenv("HOME");
        ServerStartUp start_up = ServerStartUp::standard();
        start_up.spawn_system_json_writer = [](const fs::path&) {};
        start_up.register_relay_handlers = [](const std::shared_ptr<Server>&) {};
        auto created = Server::create(
            Folders::create(home / ".config", home / ".local/share", home / ".cache"), home / "app-local",
            [this](out::AgentEventPayload payload) {
                {
                    std::lock_guard lock(mutex_);
                    events_.push_back(std::move(payload));
                }
                changed_.notify_all();
            },
            start_up);
        EXPECT_TRUE(created) << created.error();
        if (!created) return nullptr;
        std::shared_ptr<Server> server = *created;
        if (!server->store->find_thread("c")) {
            types::Thread chat;
            chat.id = "c";
            chat.title = "New chat";
            chat.createdAt = 1000;
            MV_EXPECT_OK(server->store->insert_threads({chat}));
        }
        return server;
    }

    // Holds the server's parts as a sent message's job does.
    TitleJob job(std::string message, bool generate = false, AgentKind kind = AgentKind::Api) {
        const auto services = server_->message_services();
        return TitleJob{std::move(message),    "c",      "New chat", "local/small", services.title_store,
                        services.title_events, generate, kind};
    }
    // Waits for every title thread to end; false when one is still running after 30 s.
    static bool title_jobs_end() {
        for (int i = 0; i < 30'000 && running_title_jobs() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return running_title_jobs() == 0;
    }
    std::string stored_title() { return server_->store->find_thread("c")->title; }
    std::vector<out::AgentEventPayload> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    static std::vector<out::AgentEventPayload> updated(const std::string& title) {
        return {{"c", out::TitleUpdated{title}}};
    }
    // The API path answers with this content; `during` runs while the model is asked.
    void model_answers(const std::string& content, std::function<void()> during = {}) {
        peer_.content(content);
        peer_.during(std::move(during));
    }
    std::size_t asked() { return peer_.seen().size(); }

    HttpPeer peer_;
    std::shared_ptr<Server> server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<out::AgentEventPayload> events_;
};

TEST_F(TitleThread, ARenameWhileTheModelRunsKeepsTheUsersTitle) {
    model_answers("Generated title", [this] {
        MV_EXPECT_OK(server_->store->update_thread("c", persistence::store::changes::rename_thread("Mine")));
    });
    run_title_job(job("fix the login page", true));
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(stored_title(), "Mine");
    EXPECT_TRUE(events().empty());
}

TEST_F(TitleThread, AServerGoneBeforeTheAnswerStoresNothing) {
    TitleJob gone = job("fix the login page", true);
    model_answers("Generated title", [this] { server_.reset(); });
    run_title_job(std::move(gone));
    EXPECT_EQ(asked(), 1u);
    EXPECT_TRUE(events().empty());
    server_ = open_server();
    ASSERT_TRUE(server_);
    EXPECT_EQ(stored_title(), "New chat");
}

TEST_F(TitleThread, TheGeneratedTitleReplacesThePlainOne) {
    model_answers("```json\n{\"title\": \"\\\"Login page repair.\\\"\"}\n```");
    run_title_job(job("fix the login page", true));
    EXPECT_EQ(stored_title(), "Login page repair");
    EXPECT_EQ(events(), updated("Login page repair"));
}

TEST_F(TitleThread, PlainTitles) {
    struct Case {
        std::string message;
        bool generate;
        std::string title;  // stored and sent
        int asked;
    };
    const std::vector<Case> cases{
        {"Fix the login page\nand the footer", false, "Fix the login page", 0},
        // A command is its own title; no model is asked.
        {"/compact", true, "/compact", 0},
        {"/goal Ship the release", true, "Generated", 1},
        {"```\n{}\n```\nExplain this", false, "Explain this", 0},
        {std::string(100, 'a'), false, std::string(60, 'a'), 0},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            events_.clear();
        }
        const std::size_t asked_before = asked();
        MV_ASSERT_OK(server_->store->update_thread("c", persistence::store::changes::rename_thread("New chat")));
        model_answers("Generated");
        run_title_job(job(c.message, c.generate));
        EXPECT_EQ(stored_title(), c.title) << c.message;
        EXPECT_EQ(events(), updated(c.title)) << c.message;
        EXPECT_EQ(asked() - asked_before, static_cast<std::size_t>(c.asked)) << c.message;
    }
}

TEST_F(TitleThread, AFailedModelLeavesThePlainTitle) {
    peer_.answer(503, "busy");
    run_title_job(job("fix the login page", true));
    EXPECT_EQ(stored_title(), "fix the login page");
    EXPECT_EQ(events(), updated("fix the login page"));
}

TEST_F(TitleThread, NothingToTitleOrATitleChangedBefore) {
    model_answers("Generated");
    // A message of white space (an image alone): no model and no empty title.
    run_title_job(job(" \n\t", true));
    EXPECT_EQ(asked(), 0u);
    EXPECT_EQ(stored_title(), "New chat");
    // The chat was renamed before the job ran: nothing changes, nothing is sent.
    MV_ASSERT_OK(server_->store->update_thread("c", persistence::store::changes::rename_thread("Mine")));
    run_title_job(job("fix it"));
    EXPECT_EQ(stored_title(), "Mine");
    // An unknown chat.
    TitleJob other = job("fix it");
    other.chat_id = "nope";
    run_title_job(std::move(other));
    EXPECT_TRUE(events().empty());
}

TEST_F(TitleThread, TwoJobsForOneChatAtOnceTitleItOnce) {
    spawn_title_job(job("First title"));
    spawn_title_job(job("Second title"));
    ASSERT_TRUE(title_jobs_end());
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    const std::string title = std::get<out::TitleUpdated>(sent[0].event).title;
    EXPECT_TRUE(title == "First title" || title == "Second title") << title;
    EXPECT_EQ(stored_title(), title);
}

TEST_F(TitleThread, TheDetachedThreadDeliversTheEvent) {
    spawn_title_job(job("Fix the login page"));
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !events_.empty(); }));
    EXPECT_EQ(events_, updated("Fix the login page"));
    lock.unlock();
    ASSERT_TRUE(title_jobs_end());
    // The thread has let go of the server.
    EXPECT_EQ(server_.use_count(), 1);
}

}  // namespace
}  // namespace morvellan_server::threads::title
