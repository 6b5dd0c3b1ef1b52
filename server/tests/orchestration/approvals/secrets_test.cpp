// Secret requests through the registered tool handler, against a real server and a scripted agent
// that keeps its turn running: the card, the user's answers, the wait's ends, and where the
// secret may and may not appear.
#include "orchestration/approvals/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.h"
#include "logging/app_log.h"
#include "orchestration/turn/runner/stop.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/mcp/relay/handlers.h"
#include "secrets/secret_file.h"
#include "support/read_file.h"

namespace morvellan_server::orchestration::approvals::secrets {
namespace {

namespace out = events;
namespace relay = provider::mcp::relay;
using namespace std::chrono_literals;

TEST(SecretRequest, ReadsTheArguments) {
    const struct {
        json::Value arguments;
        std::string outcome;
    } cases[] = {
        {{{"label", "  GitHub token "}, {"reason", " for the API "}}, "GitHub token|for the API|-|600000"},
        {{{"label", " \t "}}, "err Give the secret a label"},
        {{{"label", 5}}, "err Give the secret a label"},
        {json::Value(), "err Give the secret a label"},
        {{{"label", "k"}, {"reason", 1}, {"placeholder", "  "}}, "k||-|600000"},
        {{{"label", "k"}, {"placeholder", " ghp_… "}}, "k||ghp_…|600000"},
        {{{"label", "k"}, {"timeoutMs", 200}}, "k||-|1000"},
        {{{"label", "k"}, {"timeoutMs", 0}}, "k||-|1000"},
        {{{"label", "k"}, {"timeoutMs", 5'000'000}}, "k||-|3600000"},
        {{{"label", "k"}, {"timeoutMs", 90'000}}, "k||-|90000"},
        {{{"label", "k"}, {"timeoutMs", -5}}, "k||-|600000"},
        {{{"label", "k"}, {"timeoutMs", 2.5}}, "k||-|600000"},
        {{{"label", "k"}, {"timeoutMs", json::parse("5000.0").value()}}, "k||-|600000"},
        {{{"label", "k"}, {"timeoutMs", "5000"}}, "k||-|600000"},
        {{{"label", "k"}, {"timeoutMs", json::parse("18446744073709551615").value()}}, "k||-|3600000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        Result<SecretRequest> read = read_request(c.arguments);
        const std::string got = read ? read->label + "|" + read->reason + "|" + read->placeholder.value_or("-") + "|" +
                                           std::to_string(read->timeout.count())
                                     : "err " + read.error();
        EXPECT_EQ(got, c.outcome);
    }
}

TEST(SecretRequest, WaitersAreReplacedAndRemovedOnce) {
    SecretWaiters waiters;
    auto first = add_waiter(waiters, "a", "c1");
    auto second = add_waiter(waiters, "a", "c2");
    std::optional<SecretAnswer> got;
    EXPECT_EQ(first->wait_until(std::chrono::steady_clock::now(), got), SecretChannel::Wait::Closed);
    EXPECT_EQ(waiters.waiting.at("a").chat_id, "c2");
    EXPECT_TRUE(remove_waiter(waiters, "a"));
    EXPECT_FALSE(remove_waiter(waiters, "a"));
}

class SecretRequests : public morvellan_test::TurnTest {
protected:
    void SetUp() override {
        TurnTest::SetUp();
        // The real handlers, as the start-up registers them (once per process).
        ServerStartUp::standard().register_relay_handlers(server_ptr());
        server().secret_waits = {20ms, 200ms};
        add_chat("c");
        add_scripts({{"hang"}});
        MV_ASSERT_OK(start("c"));
        ASSERT_TRUE(morvellan_test::eventually([&] { return server().turns.session("c") != nullptr; }));
    }
    void TearDown() override {
        orchestration::turn::runner::stop_turn(server().turns, "c");
        TurnTest::TearDown();
    }
    std::shared_ptr<Server> server_ptr() { return server().shared_from_this(); }

    // The handler's call on a thread of its own.
    std::future<relay::ToolOutput> ask(json::Value arguments, std::string tool = "request_secret",
                                       std::string chat = "c", relay::CancelCheck cancelled = {}) {
        return std::async(std::launch::async,
                          [=] { return (*relay::secret_request_handler())(chat, tool, arguments, cancelled); });
    }
    static relay::ToolOutput result(std::future<relay::ToolOutput>& call) {
        EXPECT_EQ(call.wait_for(60s), std::future_status::ready);
        return call.get();
    }
    // The card the request published.
    types::Approval card() {
        EXPECT_TRUE(wait_event("c", "approvalRequested"));
        const auto asked = events_of<out::ApprovalRequested>("c");
        return asked.empty() ? types::Approval{} : asked.back().approval;
    }
    std::size_t secret_files() {
        const auto folder = morvellan_server::secrets::secrets_folder(folders().data);
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(folder, ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
    types::Approval stored_card(const std::string& id) {
        const std::optional<types::Thread> chat = server().store->find_thread("c");
        if (!chat) return {};
        for (const types::Message& message : chat->messages)
            for (const types::Approval& approval : message.approvals)
                if (approval.id == id) return approval;
        return {};
    }
};

TEST_F(SecretRequests, AnEmptySecretWaitsThenTheSecretIsSavedAndOnlyItsPathGoesOut) {
    constexpr std::string_view kSecret = "ghp_canary-4c1d-secret";
    auto call = ask({{"label", "GitHub token"}, {"reason", "To push"}, {"placeholder", " ghp_… "}});
    const types::Approval asked = card();
    EXPECT_EQ(asked.title, "GitHub token");
    EXPECT_EQ(asked.detail, "To push");
    EXPECT_EQ(asked.status, types::ApprovalStatus::Pending);
    ASSERT_TRUE(asked.secret);
    EXPECT_EQ(asked.secret->placeholder, "ghp_…");
    EXPECT_EQ(server().answer_secret("c", asked.id, "").error(), "Enter the secret first");
    EXPECT_EQ(server().answer_secret("other", asked.id, std::string(kSecret)).error(),
              "This request is no longer waiting for an answer");
    EXPECT_EQ(secret_files(), 0u);
    MV_ASSERT_OK(server().answer_secret("c", asked.id, std::string(kSecret)));
    const relay::ToolOutput got = result(call);
    EXPECT_FALSE(got.first);
    const json::Value answer = json::parse(got.second).value();
    EXPECT_EQ(answer["status"], "saved");
    EXPECT_EQ(answer["note"],
              "Read the file inside the command that needs it and never print it. It is deleted after 24 hours.");
    const std::string file = answer["file"].get<std::string>();
    EXPECT_EQ(morvellan_test::read_file(file), kSecret);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_TRUE(wait_event("c", "secretResolved"));
    EXPECT_EQ(events_of<out::SecretResolved>("c").back().status, types::SecretStatus::Saved);
    const types::Approval stored = stored_card(asked.id);
    EXPECT_EQ(stored.status, types::ApprovalStatus::Allowed);
    EXPECT_EQ(stored.secret->status, types::SecretStatus::Saved);

    // The secret is in its file only: no event, stored chat, log or result holds it.
    EXPECT_EQ(got.second.find(kSecret), std::string::npos);
    for (const out::ServerEvent& event : events("c")) EXPECT_EQ(json::to_text(event).find(kSecret), std::string::npos);
    EXPECT_EQ(json::to_text(*server().store->find_thread("c")).find(kSecret), std::string::npos);
    logging::flush_all();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(morvellan_test::test_dir())) {
        if (!entry.is_regular_file() || entry.path() == std::filesystem::path(file)) continue;
        EXPECT_EQ(morvellan_test::read_file(entry.path()).find(kSecret), std::string::npos) << entry.path();
    }
}

TEST_F(SecretRequests, DeclinedTimedOutCancelledAndRefused) {
    // Declined: the card ends denied.
    auto declined = ask({{"label", "k"}});
    const types::Approval first = card();
    MV_ASSERT_OK(server().answer_secret("c", first.id, std::nullopt));
    EXPECT_EQ(result(declined),
              (relay::ToolOutput{
                  false, R"({"note":"No secret was saved. Ask again if it is still needed.","status":"declined"})"}));
    EXPECT_TRUE(
        morvellan_test::eventually([&] { return stored_card(first.id).status == types::ApprovalStatus::Denied; }));

    // Nobody answers: timed out after the shortest wait, and a late answer writes nothing.
    auto timed_out = ask({{"label", "k"}, {"timeoutMs", 1}});
    EXPECT_EQ(result(timed_out).second,
              R"({"note":"No secret was saved. Ask again if it is still needed.","status":"timedOut"})");
    const auto asked = events_of<out::ApprovalRequested>("c");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(server().answer_secret("c", asked[1].approval.id, "late").error(),
              "This request is no longer waiting for an answer");
    EXPECT_EQ(secret_files(), 0u);

    // The caller gives up.
    std::atomic<bool> gone{false};
    auto cancelled = ask({{"label", "k"}}, "request_secret", "c", [&] { return gone.load(); });
    ASSERT_TRUE(wait_recorded([&] { return events_of<out::ApprovalRequested>("c").size() == 3; }));
    gone = true;
    EXPECT_EQ(json::parse(result(cancelled).second).value()["status"], "cancelled");

    // Refused before any card.
    for (const auto& [tool, arguments, text] : std::vector<std::tuple<std::string, json::Value, std::string>>{
             {"request_secret", {{"label", "  "}}, "Give the secret a label"},
             {"Request_secret", {{"label", "k"}}, "Morvellan has no tool Request_secret"},
             {"job_list", {{"label", "k"}}, "Morvellan has no tool job_list"}}) {
        auto refused = ask(arguments, tool);
        EXPECT_EQ(result(refused), (relay::ToolOutput{true, text}));
    }
    auto no_turn = ask({{"label", "k"}}, "request_secret", "no-such-chat");
    EXPECT_EQ(result(no_turn), (relay::ToolOutput{true, "This turn is no longer running"}));
    EXPECT_EQ(events_of<out::ApprovalRequested>("c").size(), 3u);
}

TEST_F(SecretRequests, AStoppedTurnCancelsTheWait) {
    auto call = ask({{"label", "k"}});
    (void)card();
    orchestration::turn::runner::stop_turn(server().turns, "c");
    EXPECT_EQ(json::parse(result(call).second).value()["status"], "cancelled");
    ASSERT_TRUE(settled());
    // The chat has no running agent now.
    auto again = ask({{"label", "k"}});
    EXPECT_EQ(result(again), (relay::ToolOutput{true, "This turn is no longer running"}));
}

TEST_F(SecretRequests, TwoAnswersAtOnceSaveOneFile) {
    auto call = ask({{"label", "k"}});
    const types::Approval asked = card();
    std::atomic<int> ready{0};
    std::vector<Status> outcomes(2);
    std::vector<std::thread> answering;
    for (int i = 0; i < 2; ++i) {
        answering.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            outcomes[i] = server().answer_secret("c", asked.id, "s" + std::to_string(i));
        });
    }
    for (auto& t : answering) t.join();
    EXPECT_EQ(static_cast<int>(outcomes[0].ok()) + static_cast<int>(outcomes[1].ok()), 1);
    for (const Status& s : outcomes) {
        if (!s) {
            EXPECT_EQ(s.error(), "This request is no longer waiting for an answer");
        }
    }
    EXPECT_EQ(json::parse(result(call).second).value()["status"], "saved");
    EXPECT_EQ(secret_files(), 1u);
}

}  // namespace
}  // namespace morvellan_server::orchestration::approvals::secrets
