// The output reader of one agent process: every line of the agent's standard output is logged,
// decoded, routed and parsed, each parsed event is acted on, and the end of the output settles the
// process's last turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "events/server_event.h"
#include "orchestration/output/ingest/reader_state.h"
#include "orchestration/turn/process/watched_pipe.h"
#include "provider/parsed/parsed_event.h"

namespace morvellan_server::orchestration::output::ingest::read {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::output::ingest::read";

// The thread that gathers the agent's standard error; the reader joins it at the end and takes
// the tail it kept.
struct StderrCollector {
    std::thread thread;
    std::shared_ptr<std::string> tail = std::make_shared<std::string>();
};

// The thread body: returns once the output has ended and the turn's end has run. `reply_id` is the
// reply the turn starts in, `session_id` the agent session the chat had at the start.
void read_agent_output(std::shared_ptr<AgentSession> session, std::string reply_id,
                       std::optional<std::string> session_id, turn::process::WatchedPipe output,
                       StderrCollector collector);

// The turn's end at the agent's report, while its process closes (the kind's
// `ends_at_turn_finished`): the replies complete as at the end of the output, with the agent's
// first error, and the lines that follow are dropped; the end of the output then only closes the
// process and lets go of it.
void end_at_report(AgentSession& session, ReaderState& state);

// One parsed event that the screening let through.
void handle_event(AgentSession& session, ReaderState& state, provider::parsed::ParsedEvent event);

// The turn steps' view of the current reply.
stream::TurnContext& turn_of(AgentSession& session, ReaderState& state);
// Stores the buffered reasoning, then the buffered text, of the current reply.
void flush_buffers(AgentSession& session, ReaderState& state);
// Opens the next reply of the turn and makes it current.
void next_reply(AgentSession& session, ReaderState& state);

// Flushes the reply's buffers, then publishes the event; a finished subagent tool closes its chat.
void emit_parent_event(AgentSession& session, ReaderState& state, events::ServerEvent event);

}  // namespace morvellan_server::orchestration::output::ingest::read
