// Where every event of the backend ends: the desktop shell installs one sink at start-up, which
// emits each payload to the web view as "agent-event".
#pragma once

#include <functional>

#include "events/server_event.h"

namespace morvellan_server::events {

// Takes the payload over. Always called with no lock of the backend held, so it may take its time
// (post to the main loop, show a notification); it may be called from any thread.
using EventSink = std::function<void(AgentEventPayload)>;

}  // namespace morvellan_server::events
