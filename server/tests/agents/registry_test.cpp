#include "agents/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents/listing.h"
#include "settings/settings.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;
using morvellan_test::write_file;

AgentList list_of(std::vector<CustomAgent> agents) {
    return std::make_shared<const std::vector<CustomAgent>>(std::move(agents));
}

// name:instructions, which tells a project record from a global one.
std::vector<std::string> shown(const std::vector<CustomAgent>& agents) {
    std::vector<std::string> out;
    for (const CustomAgent& agent : agents) out.push_back(agent.name + ":" + agent.instructions);
    return out;
}

class CustomAgentsListing : public ::testing::Test {
protected:
    const fs::path project = morvellan_test::test_dir() / "project";
    AgentRegistry registry{morvellan_test::test_dir() / "agents",
                           list_of({{.name = "Zeta", .instructions = "global"},
                                    {.name = "reviewer", .instructions = "global"},
                                    {.name = "writer", .instructions = "global"}})};

    void project_agent(const std::string& name) {
        write_file(project / ".morvellan" / "agents" / (name + ".md"), "project");
    }
};

TEST_F(CustomAgentsListing, AProjectAgentTakesTheGlobalOnesPlaceInItsProjectOnly) {
    for (const char* name : {"reviewer", "Reviewer", "aardvark", "zed"}) project_agent(name);
    EXPECT_EQ(shown(agents_with_project(registry, project)),
              (std::vector<std::string>{"Reviewer:project", "Zeta:global", "aardvark:project", "reviewer:project",
                                        "writer:global", "zed:project"}));
    EXPECT_EQ(shown(*current_agents(registry)),
              (std::vector<std::string>{"Zeta:global", "reviewer:global", "writer:global"}));
    // The project's record replaces the global one whole.
    const auto merged = agents_with_project(registry, project);
    EXPECT_EQ(merged[3].path, (project / ".morvellan" / "agents" / "reviewer.md").string());
}

TEST_F(CustomAgentsListing, WithoutAProjectFolderTheGlobalOnes) {
    EXPECT_EQ(agents_with_project(registry, project), *registry.agents());
    fs::create_directories(project);
    EXPECT_EQ(agents_with_project(registry, project), *registry.agents());
    write_file(project / ".morvellan" / "agents", "a plain file");
    EXPECT_EQ(agents_with_project(registry, project), *registry.agents());
}

// A list put in place unsorted still merges by name.
TEST_F(CustomAgentsListing, AnUnsortedGlobalListStillMerges) {
    registry.set_agents(
        list_of({{.name = "writer", .instructions = "global"}, {.name = "b", .instructions = "global"}}));
    project_agent("writer");
    project_agent("a");
    EXPECT_EQ(shown(agents_with_project(registry, project)),
              (std::vector<std::string>{"a:project", "b:global", "writer:project"}));
}

TEST_F(CustomAgentsListing, ByProjectId) {
    project_agent("reviewer");
    settings::Settings settings;
    settings.projects.push_back({.id = "p1", .name = "project", .path = project.string()});
    const std::vector<std::string> global = shown(*registry.agents());
    const std::vector<std::string> merged = {"Zeta:global", "reviewer:project", "writer:global"};
    EXPECT_EQ(shown(list_agents(settings, registry, "p1")), merged);
    EXPECT_EQ(shown(list_agents(settings, registry, "unknown")), global);
    EXPECT_EQ(shown(list_agents(settings, registry, std::nullopt)), global);
    EXPECT_EQ(shown(list_agents(settings, registry, "")), global);
}

TEST(CustomAgentsRegistry, ReplacesOnlyAChangedList) {
    AgentRegistry registry("/nowhere", list_of({{.name = "a"}}));
    const AgentList first = registry.agents();
    EXPECT_FALSE(registry.replace_if_changed(list_of({{.name = "a"}})));
    EXPECT_EQ(registry.agents(), first);
    // Each member counts, absent against empty too.
    const std::vector<CustomAgent> changed = {
        {.name = "b"},
        {.name = "a", .path = "/p"},
        {.name = "a", .instructions = "x"},
        {.name = "a", .title = ""},
        {.name = "a", .description = "d"},
        {.name = "a", .model = "m"},
        {.name = "a", .primary = true},
    };
    for (const CustomAgent& agent : changed) {
        registry.set_agents(first);
        EXPECT_TRUE(registry.replace_if_changed(list_of({agent}))) << agent.name;
    }
    registry.set_agents(first);
    EXPECT_TRUE(registry.replace_if_changed(list_of({{.name = "a"}, {.name = "a"}})));
}

}  // namespace
}  // namespace morvellan_server::agents
