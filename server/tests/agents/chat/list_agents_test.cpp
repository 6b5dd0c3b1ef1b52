#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "folders.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "threads/ops.h"

namespace morvellan_server {
namespace {

namespace fs = std::filesystem;
using morvellan_test::write_file;

std::vector<std::string> shown(const std::vector<agents::CustomAgent>& agents) {
    std::vector<std::string> out;
    for (const auto& agent : agents) out.push_back(agent.name + ":" + agent.instructions);
    return out;
}

// A real server on the test's HOME, whose global agents folder holds files before it starts.
TEST(CustomAgentsServerListing, GlobalProjectAndUnknown) {
    const fs::path home = std::getenv("HOME");
    const Folders folders = Folders::create(home / ".config", home / ".local/share", home / ".cache");
    write_file(folders.config / "agents" / "reviewer.md", "global");
    write_file(folders.config / "agents" / "writer.md", "global");
    const fs::path project = morvellan_test::test_dir() / "project";
    write_file(project / ".morvellan" / "agents" / "reviewer.md", "project");
    write_file(project / ".morvellan" / "agents" / "tester.md", "project");

    ServerStartUp start = ServerStartUp::standard();
    start.spawn = [](const char*, std::function<void()>) {};
    start.probe_scopes = [] {};
    start.spawn_system_json_writer = [](const fs::path&) {};
    MV_ASSERT_OK_AND_ASSIGN(std::shared_ptr<Server> server,
                            Server::create(
                                folders, home / "app-local", [](events::AgentEventPayload) {}, start));
    MV_ASSERT_OK_AND_ASSIGN(const types::Project added, threads::ops::add_project(*server, project.string()));

    const std::vector<std::string> global = {"reviewer:global", "writer:global"};
    EXPECT_EQ(shown(server->list_agents(std::nullopt)), global);
    EXPECT_EQ(shown(server->list_agents(added.id)),
              (std::vector<std::string>{"reviewer:project", "tester:project", "writer:global"}));
    EXPECT_EQ(shown(server->list_agents("no-such-project")), global);
    EXPECT_EQ(shown(*server->custom_agents->agents()), global);
}

}  // namespace
}  // namespace morvellan_server
