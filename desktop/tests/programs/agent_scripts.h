// The scripted agent's step lists for a test build of the headless shell: the JSON file named by
// MORVELLAN_TEST_AGENT_SCRIPTS (an array of arrays of steps), one list per turn start.
#pragma once

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "orchestration/turn/turn_fixture.h"

namespace morvellan_test {

inline void load_agent_scripts() {
    const char* file = std::getenv("MORVELLAN_TEST_AGENT_SCRIPTS");
    if (file == nullptr) return;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = morvellan_server::json::parse(text.str());
    if (!parsed || !parsed->is_array()) {
        std::cerr << "MORVELLAN_TEST_AGENT_SCRIPTS is not a JSON array" << std::endl;
        std::_Exit(2);
    }
    auto& s = scripted();
    for (const auto& steps : *parsed) s.scripts.push_back(steps.get<std::vector<std::string>>());
}

}  // namespace morvellan_test
