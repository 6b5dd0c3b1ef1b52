#include "settings/keepers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "provider/probe/configured_paths.h"

namespace morvellan_server::settings {
namespace {

using harness::tools::computer_use_switch::computer_use_enabled;
using provider::probe::configured_path;
using types::AgentKind;

// Every copy the process keeps follows each record handed on, a cleared one included.
TEST(Keepers, HandOnFillsEveryCopyTheProcessKeeps) {
    struct Case {
        AgentMap paths;
        bool computer_use;
        std::optional<std::string> claude, codex;
    };
    const std::vector<Case> cases = {
        {{{AgentKind::Claude, " /opt/claude \n"}, {AgentKind::Codex, "  "}}, true, "/opt/claude", std::nullopt},
        {{{AgentKind::Codex, "/bin/codex"}}, false, std::nullopt, "/bin/codex"},
        {{}, true, std::nullopt, std::nullopt},
        {{}, false, std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Settings record;
        record.agentPaths = cases[i].paths;
        record.computerUse = cases[i].computer_use;
        hand_on(record);
        EXPECT_EQ(configured_path(AgentKind::Claude), cases[i].claude) << "case " << i;
        EXPECT_EQ(configured_path(AgentKind::Codex), cases[i].codex) << "case " << i;
        EXPECT_EQ(computer_use_enabled(), cases[i].computer_use) << "case " << i;
    }
}

}  // namespace
}  // namespace morvellan_server::settings
