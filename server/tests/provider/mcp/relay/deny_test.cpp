// A relayed call without a chat against the user's rules, through a real server's registered
// check: a rule refusing a pool server's calls everywhere refuses them on the relay too.
#include <gtest/gtest.h>

#include "provider/mcp/relay/relay_support.h"
#include "server.h"
#include "settings/permissions.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

using morvellan_test::RelayClient;

std::string reply_of(RelayClient& client, int id) {
    EXPECT_TRUE(client.send_json(morvellan_test::tool_call(id, "echo")));
    const std::optional<json::Value> reply = client.next();
    if (!reply) return "no reply";
    if (reply->contains("error")) return "error " + (*reply)["error"]["message"].get<std::string>();
    return "ran";
}

TEST(McpRelayDeny, AnEverywhereRuleRefusesTheRelayedCall) {
    const std::filesystem::path home = std::getenv("HOME");
    auto created = Server::create(Folders::create(home / ".config", home / ".local/share", home / ".cache"),
                                  home / "app-local", [](events::AgentEventPayload) {});
    MV_ASSERT_OK(created);
    const std::shared_ptr<Server> server = *created;
    morvellan_test::pool_servers(
        {{"ev", morvellan_test::relay_stand_in()}, {"evening", morvellan_test::relay_stand_in()}});
    const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kRelayHangGuard;
    while (!relay_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const RelayInfo info = relay_info().value();
    const auto open = [&](const std::string& name) {
        RelayClient client(info.port);
        EXPECT_TRUE(client.send_json({{"server", name}, {"token", info.token}}));
        return client;
    };
    RelayClient ev = open("ev");
    RelayClient evening = open("evening");
    EXPECT_EQ(reply_of(ev, 1), "ran");

    const auto with_rule = [&](settings::PermissionRule rule, bool in_chats) {
        settings::Settings settings = server->store->read_settings();
        (in_chats ? settings.permissions.chats : settings.permissions.everywhere).rules.push_back(std::move(rule));
        MV_ASSERT_OK(server->save_settings(std::move(settings)));
    };
    // A rule of the chats' scope, or one that lets the call run, does not refuse it here.
    with_rule({"r1", settings::PermissionKind::Mcp, "ev", settings::Effect::Deny}, true);
    with_rule({"r2", settings::PermissionKind::Mcp, "ev/echo", settings::Effect::Allow}, false);
    EXPECT_EQ(reply_of(ev, 2), "ran");
    with_rule({"r3", settings::PermissionKind::Mcp, "ev", settings::Effect::Deny}, false);
    EXPECT_EQ(reply_of(ev, 3), "error A Morvellan permission rule refuses this call. Do not try it again.");
    EXPECT_EQ(reply_of(evening, 4), "ran");
    // Only calls are judged: the listing still answers.
    ASSERT_TRUE(ev.send_json(morvellan_test::request(5, "tools/list")));
    EXPECT_TRUE(ev.next().value().contains("result"));
    for (const char* name : {"ev", "evening"}) MV_EXPECT_OK(config::remove_server(name));
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::relay
