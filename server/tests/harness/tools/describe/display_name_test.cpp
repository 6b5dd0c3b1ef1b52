#include "harness/tools/describe/display_name.h"

#include <gtest/gtest.h>

namespace morvellan_server::harness::tools::describe {
namespace {

TEST(DisplayName, BuiltInToolsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"read_file", "Read"},
        {"list_dir", "LS"},
        {"update_plan", "TodoWrite"},
        {"propose_plan", "ExitPlanMode"},
        {"computer_key", "PressKey"},
        {"ask_user", "AskUserQuestion"},
        // Not mapped: a secret request, other letter case, an MCP tool, a prefix, nothing.
        {"request_secret", "request_secret"},
        {"Read_file", "Read_file"},
        {"mcp__files__read_file", "mcp__files__read_file"},
        {"read_file ", "read_file "},
        {"", ""},
        {std::string("bash\0x", 6), std::string("bash\0x", 6)},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(display_name(name), shown) << name;
}

}  // namespace
}  // namespace morvellan_server::harness::tools::describe
