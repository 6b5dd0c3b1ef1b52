// The headless shell with the turn tests' agent layer as the Claude kind: each turn start runs the
// scripted stand-in agent with the next step list of the JSON file named by
// MORVELLAN_TEST_AGENT_SCRIPTS (an array of arrays of steps). With MORVELLAN_TEST_THROW_AFTER_SETUP
// set, an exception escapes once set-up is done, for the panic hook to report.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/turn/dispatch.h"
#include "shell/headless/headless.h"

namespace {

void load_scripts() {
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
    auto& s = morvellan_test::scripted();
    for (const auto& steps : *parsed) s.scripts.push_back(steps.get<std::vector<std::string>>());
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    load_scripts();
    morvellan::shell::headless::Options options;
    options.after_setup = [] {
        if (const char* what = std::getenv("MORVELLAN_TEST_THROW_AFTER_SETUP")) {
            std::thread([what] { throw std::runtime_error(what); }).join();
        }
        morvellan_server::provider::turn::install(morvellan_server::types::AgentKind::Claude,
                                                  morvellan_test::test_layer());
    };
    const int code = morvellan::shell::headless::run(std::cin, STDOUT_FILENO, options);
    std::fflush(nullptr);
    std::_Exit(code);
}
