// The `--api-bridge` helper mode: the whole life of the child that runs one turn of an api chat.
// Only the entry points include this (it stands above the agent loop it starts).
#pragma once

#include <functional>
#include <string_view>

#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/run_turn.h"
#include "provider/api/bridge/input.h"
#include "result.h"

namespace morvellan_server::provider::api {

// The turn loop the bridge hands its turn to (tests bind a scripted one).
using TurnLoop = std::function<Status(harness::agent::turn::AgentTurn&)>;

// Reads the request from standard input, starts the input thread, loads the session and builds
// the tools, the prompt and the HTTP client, then runs the loop. 0 when the loop succeeded; 1 with
// one "api.error" line when the input held no usable request, the session id is no plain file name
// or the loop failed; 2, with no line, when the input thread could not start. SIGPIPE is ignored
// from the start, so a parent that closed standard output still gets the status.
int run_api_bridge(const TurnLoop& loop = harness::agent::turn::run_turn);

// Whether a session id can name its file: 1 to 128 of [A-Za-z0-9_-].
bool is_session_id(std::string_view id);

// Ends the process once standard output is flushed, without running static destructors under the
// input thread, which may still be blocked on standard input.
[[noreturn]] void end_bridge_process(int status);

}  // namespace morvellan_server::provider::api
