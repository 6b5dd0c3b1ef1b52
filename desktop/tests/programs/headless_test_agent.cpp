// The headless shell with the turn tests' agent layer as the Claude kind: each turn start runs the
// scripted stand-in agent with the next step list of the JSON file named by
// MORVELLAN_TEST_AGENT_SCRIPTS (an array of arrays of steps). With MORVELLAN_TEST_THROW_AFTER_SETUP
// set, an exception escapes once set-up is done, for the panic hook to report. With
// MORVELLAN_TEST_BODIES set, a few commands get stand-in bodies for the frame and window tests.
// With MORVELLAN_TEST_START_GATE naming a file, a turn whose prompt holds "[gated]" is held in its
// start until that file exists.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "activation/activation.h"
#include "agent_scripts.h"
#include "command_table/handler.h"
#include "commands/support/blocking.h"
#include "commands/support/emitter.h"
#include "json/value.h"
#include "orchestration/turn/turn_fixture.h"
#include "provider/turn/dispatch.h"
#include "shell/headless/headless.h"

namespace {

namespace ct = morvellan::command_table;

// The test layer, with a start held at its gate, and steering as a line of its own form.
morvellan_server::provider::turn::KindEntry gated_layer() {
    auto entry = morvellan_test::test_layer();
    entry.send_input = [](const morvellan_server::provider::turn::SteerRequest& request) -> std::optional<std::string> {
        return morvellan_server::json::Value{{"t", "steer"}, {"text", request.text}}.dump();
    };
    entry.launch_args = [inner = entry.launch_args](const morvellan_server::provider::turn::LaunchInput& input)
        -> morvellan_server::Result<std::vector<std::string>> {
        const char* gate = std::getenv("MORVELLAN_TEST_START_GATE");
        if (gate && input.text.find("[gated]") != std::string::npos) {
            while (::access(gate, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return inner(input);
    };
    return entry;
}

void must(morvellan_server::Status set) {
    if (set) return;
    std::cerr << "a stand-in body: " << set.error() << std::endl;
    std::_Exit(2);
}

// Channels kept by tag, for a later send from another call.
std::mutex channels_lock;
std::map<std::string, ct::Channel> channels;

bool send_tagged(const ct::Channel& channel, const std::string& tag, int n) {
    return channel.send("{\"tag\":" + ct::json_string(tag) + ",\"n\":" + std::to_string(n) + "}");
}

void stand_in_bodies(ct::CommandTable& table) {
    // watch_agents {tag, onEvent}: keeps the channel and sends {tag, n: 0} on it; answers whether it went.
    must(table.set_body("watch_agents", ct::handler(ct::arg<std::string>("tag"), ct::arg<ct::Channel>("onEvent"),
                                                    [](const std::string& tag, ct::Channel channel) {
                                                        const bool sent = send_tagged(channel, tag, 0);
                                                        std::lock_guard lock(channels_lock);
                                                        channels[tag] = std::move(channel);
                                                        return sent;
                                                    })));
    // watch_skills {tag}: {tag, n: 1} on the kept channel; answers whether the page took it.
    must(table.set_body("watch_skills", ct::handler(ct::arg<std::string>("tag"), [](const std::string& tag) {
                            std::lock_guard lock(channels_lock);
                            auto it = channels.find(tag);
                            return it != channels.end() && send_tagged(it->second, tag, 1);
                        })));
    // claude_info {fail}: a blocking job that throws `fail` unless it is empty.
    must(table.set_body("claude_info", ct::handler(ct::arg<std::string>("fail"), [](std::string fail) {
                            return morvellan::commands::support::run_blocking([fail = std::move(fail)] {
                                if (!fail.empty()) throw std::runtime_error(fail);
                                return std::string("fine");
                            });
                        })));
    // check_for_updates: "update-status" through the managed emitter; answers the activation token.
    must(table.set_body("check_for_updates", ct::handler(ct::app(), [](const ct::AppHandle& app) {
                            auto emitter = app.state().get<morvellan::commands::support::Emitter>();
                            if (emitter) (*emitter)("update-status", R"({"state":"idle"})");
                            return morvellan::activation::before_handoff(app);
                        })));
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    morvellan_test::load_agent_scripts();
    morvellan::shell::headless::Options options;
    options.after_setup = [] {
        if (const char* what = std::getenv("MORVELLAN_TEST_THROW_AFTER_SETUP")) {
            std::thread([what] { throw std::runtime_error(what); }).join();
        }
        morvellan_server::provider::turn::install(morvellan_server::types::AgentKind::Claude, gated_layer());
    };
    if (std::getenv("MORVELLAN_TEST_BODIES")) options.bodies = stand_in_bodies;
    const int code = morvellan::shell::headless::run(std::cin, STDOUT_FILENO, options);
    std::fflush(nullptr);
    std::_Exit(code);
}
