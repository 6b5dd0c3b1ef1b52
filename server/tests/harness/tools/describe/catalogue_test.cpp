#include "harness/tools/describe/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "harness/tools/describe/catalogue_fixture.h"
#include "json/value.h"

namespace morvellan_server::harness::tools::describe {
namespace {

using json::Value;

// Sets the process's switch for one test and puts it back.
class ComputerUse {
public:
    explicit ComputerUse(bool on) : was_(computer_use_switch::computer_use_enabled()) {
        computer_use_switch::set_computer_use_enabled(on);
    }
    ~ComputerUse() { computer_use_switch::set_computer_use_enabled(was_); }

private:
    bool was_;
};

Value fixture_part(const char* part) { return json::parse(morvellan_test::kCatalogueFixture).value().at(part); }

Value joined(std::initializer_list<const char*> parts) {
    Value out = Value::array();
    for (const char* part : parts) {
        for (const Value& tool : fixture_part(part)) out.push_back(tool);
    }
    return out;
}

TEST(ToolCatalogue, WrittenTextMatchesTheFixtureInEveryMode) {
    for (bool on : {false, true}) {
        ComputerUse computer(on);
        EXPECT_EQ(json::write_text(tool_definitions(true)), json::write_text(joined({"common", "plan"}))) << on;
        const Value outside_plan = on ? joined({"common", "edit", "computer"}) : joined({"common", "edit"});
        EXPECT_EQ(json::write_text(tool_definitions(false)), json::write_text(outside_plan)) << on;
        // Given outright, the flag wins over the switch; plan mode never has the computer tools.
        for (bool given : {false, true}) {
            EXPECT_EQ(tool_definitions(true, given), tool_definitions(true)) << on << given;
            EXPECT_EQ(tool_definitions(false, given),
                      given ? joined({"common", "edit", "computer"}) : joined({"common", "edit"}))
                << on << given;
        }
    }
    ComputerUse off(false);
    const Value plan = tool_definitions(true);
    const Value work = tool_definitions(false);
    ASSERT_EQ(plan.size(), 9u);
    ASSERT_EQ(work.size(), 14u);
    EXPECT_EQ(plan.back()["function"]["name"], "propose_plan");
    EXPECT_EQ(work.back()["function"]["name"], "job_list");
    ComputerUse on(true);
    const Value all = tool_definitions(false);
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all.back()["function"]["name"], "computer_scroll");
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(all[i], plan[i]);
}

TEST(ToolCatalogue, SchemasKeepTheirShapes) {
    ComputerUse on(true);
    const Value all = tool_definitions(false);
    std::set<std::string> without_required;
    std::string path_schema;
    for (const Value& tool : all) {
        ASSERT_EQ(tool.size(), 2u);
        ASSERT_EQ(tool["function"].size(), 3u);
        const std::string name = tool["function"]["name"];
        const Value& parameters = tool["function"]["parameters"];
        EXPECT_EQ(parameters["type"], "object") << name;
        EXPECT_FALSE(parameters.contains("additionalProperties")) << name;
        if (!parameters.contains("required")) without_required.insert(name);
        if (parameters["properties"].contains("path") && name != "glob" && name != "grep") {
            const std::string text = json::write_text(parameters["properties"]["path"]);
            if (path_schema.empty()) path_schema = text;
            EXPECT_EQ(text, path_schema) << name;
        }
    }
    EXPECT_EQ(without_required, (std::set<std::string>{"list_dir", "job_list", "computer_screenshot"}));
    // Members in key order: function before type, description, name and parameters inside.
    const std::string first = json::write_text(all[0]);
    EXPECT_TRUE(first.starts_with(R"({"function":{"description":"Read a text file)")) << first;
    EXPECT_TRUE(first.ends_with(R"("required":["path"],"type":"object"}},"type":"function"})")) << first;
}

TEST(ToolCatalogue, McpBudgetFollowsTheSwitchAndTheServerSharesTheSecretSchema) {
    {
        ComputerUse off(false);
        EXPECT_EQ(mcp_tool_budget(), 114u);
    }
    {
        ComputerUse on(true);
        EXPECT_EQ(mcp_tool_budget(), 108u);
    }
    const Value secret = fixture_part("common")[6]["function"];
    EXPECT_EQ(request_secret_tool(), secret["parameters"]);
    EXPECT_EQ(request_secret_description(), secret["description"]);
    EXPECT_EQ(tool_definition("t", "d", Value::array()),
              (Value{{"type", "function"},
                     {"function", {{"name", "t"}, {"description", "d"}, {"parameters", Value::array()}}}}));
}

}  // namespace
}  // namespace morvellan_server::harness::tools::describe
