#include "provider/api/bridge/bridge.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "harness/agent/turn/event.h"
#include "harness/agent/turn/session.h"
#include "harness/agent/turn/system_prompt.h"
#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "harness/tools/describe/catalogue.h"
#include "json/value.h"
#include "logging/thread.h"
#include "provider/api/request.h"
#include "system/uuid.h"

namespace morvellan_server::provider::api {
namespace {

namespace agent = harness::agent::turn;

constexpr std::size_t kSessionIdMax = 128;

int report(const std::string& message) {
    agent::write_event(json::Value{{"message", message}, {"type", "api.error"}});
    return 1;
}

}  // namespace

bool is_session_id(std::string_view id) {
    if (id.empty() || id.size() > kSessionIdMax) return false;
    for (const char c : id) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

int run_api_bridge(const TurnLoop& loop) {
    std::signal(SIGPIPE, SIG_IGN);
    BufferedReader reader(STDIN_FILENO);
    std::optional<std::string> first = reader.next_line();
    auto request = read_first_line(first ? std::optional<std::string_view>(*first) : std::nullopt);
    first.reset();
    if (!request) return report(request.error());

    // Started before the set-up, so lines that come meanwhile wait in the channel. Never joined:
    // it may be blocked on standard input when the turn ends, and the process ends under it.
    auto input = std::make_shared<InputChannel>();
    auto shared_reader = std::make_shared<BufferedReader>(std::move(reader));
    auto thread = logging::start_thread(
        "bridge-input", kLogTarget, [input, shared_reader] { read_bridge_input(input, std::move(*shared_reader)); });
    if (!thread) return 2;
    thread->detach();

    agent::AgentTurn turn;
    turn.request = std::move(*request);
    const Request& asked = turn.request;
    agent::set_working_folder(turn, asked.root);
    if (asked.sessionId) {
        // The id becomes a file name: one that could leave the folder is refused, never rewritten.
        if (!is_session_id(*asked.sessionId))
            return report("The session id is not a plain name (1 to 128 letters, digits, '_' or '-')");
        turn.session_id = *asked.sessionId;
    } else {
        turn.session_id = system::new_uuid();
    }
    turn.session_file = std::filesystem::path(asked.sessionsDir) / (turn.session_id + ".json");
    if (asked.sessionId) {
        agent::LoadedSession loaded = agent::load_session(turn.session_file);
        turn.session_file_found = loaded.found;
        turn.conversation = std::move(loaded.conversation);
        turn.last_prompt_size = loaded.last_prompt_size;
    }
    turn.input = input;
    // The client's limits (connect 30 s, head 600 s, none on the whole exchange; error statuses are
    // answers) ride on every request the loop makes through request::limited_request.

    // This process holds no settings: the request carries the one the turn started with, and the
    // catalogue, the prompt and the tool runs all follow the switch.
    harness::tools::computer_use_switch::set_computer_use_enabled(asked.computerUse);
    turn.tools = harness::tools::describe::tool_definitions(asked.plan);
    agent::mcp_tool_definitions(asked.mcpTools, turn.tools);
    turn.system_prompt = agent::system_prompt(asked, turn.working_folder);
    turn.compact_window = asked.compactWindow;

    const Status ran = loop(turn);
    // The input thread ends at its next line instead of queueing for nobody.
    input->close();
    if (!ran) return report(ran.error());
    return 0;
}

void end_bridge_process(int status) {
    (void)std::fflush(stdout);
    ::_exit(status);
}

}  // namespace morvellan_server::provider::api
