// The headless shell pointed at a test's update server: its address, release key and CA come from
// the arguments in place of the build's, and the package-kind query answers as told. The turn
// tests' scripted agent is the Claude kind, with the step lists of MORVELLAN_TEST_AGENT_SCRIPTS.
//
//     morvellan_test_headless_updates --endpoint https://127.0.0.1:PORT --public-key BASE64
//                                     --ca-file ca.pem --can-install yes|no
//                                     --pending FILE --pending-sha256 HEX
//
// --pending starts the shell with FILE as a verified download (of that SHA-256) and the state
// ready for 26.12.0, as a check would leave them.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "agent_scripts.h"
#include "command_table/state.h"
#include "provider/turn/dispatch.h"
#include "shell/headless/headless.h"
#include "updates/config.h"
#include "updates/state.h"
#include "updates/updates.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    auto config = std::make_shared<morvellan::updates::UpdateConfig>(morvellan::updates::built_in_config());
    morvellan::updates::PendingInstaller pending;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--endpoint") {
            config->endpoint = value;
        } else if (name == "--public-key") {
            config->public_key = value;
        } else if (name == "--ca-file") {
            config->ca_file = value;
        } else if (name == "--can-install") {
            const bool can = value == "yes";
            config->can_install = [can] { return can; };
        } else if (name == "--pending") {
            pending.path = value;
        } else if (name == "--pending-sha256") {
            pending.sha256 = value;
        } else {
            std::cerr << "unknown argument " << name << std::endl;
            return 2;
        }
    }
    morvellan_test::load_agent_scripts();
    morvellan::shell::headless::Options options;
    options.after_setup = [] {
        morvellan_server::provider::turn::install(morvellan_server::types::AgentKind::Claude,
                                                  morvellan_test::test_layer());
    };
    options.app_ready = [config, pending](const morvellan::command_table::AppHandle& app) {
        app.state().manage(config);
        auto updates = app.state().get<morvellan::updates::Updates>();
        if (pending.path.empty() || !updates) return;
        morvellan::updates::state::set_pending_installer(pending.path, pending.sha256, *updates);
        morvellan::updates::state::set_state(*updates, app, morvellan::updates::Ready{"26.12.0"});
    };
    const int code = morvellan::shell::headless::run(std::cin, STDOUT_FILENO, options);
    std::fflush(nullptr);
    std::_Exit(code);
}
