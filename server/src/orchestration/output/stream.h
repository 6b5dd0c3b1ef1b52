// The one road by which an event takes effect: applied to the stored chat, written to the chat's
// log, then handed to the event sink. A running turn's reader also goes through the turn steps
// here, which tell the change tracker about tool windows and show answer and reasoning text piece
// by piece while storing it in blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "events/server_event.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/changes/change_tracker.h"
#include "persistence/store/store.h"
#include "result.h"
#include "types/thread.h"
#include "types/tool_call.h"

namespace morvellan_server::orchestration::output::stream {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::output::stream";

// Where events go. The sink and the chat log are called with no lock held.
struct EventTargets {
    persistence::store::Store& store;
    events::EventSink sink;
    logging::thread_log::ThreadLog& chat_log = logging::thread_log::process_log();
};

// What one turn's reader hands the turn steps; the reader's own context holds one. Used only on
// the reader's thread.
struct TurnContext {
    const EventTargets& targets;
    std::string thread_id;
    std::string reply_id;  // the assistant message the turn writes into now
    std::shared_ptr<changes::SharedTracker> changes;
};

// Text and reasoning shown but not yet stored; owned by one turn's reader.
struct ReplyBuffers {
    std::string text;
    std::string reasoning;
    std::uint64_t reasoning_started_at = 0;  // meaningful while `reasoning` is not empty
};

// How `event` changes the chat; events naming a message, tool call, approval or compaction that is
// not there change nothing. Runs under the store lock and calls no store operation. Changes only
// the message the event names.
void apply_to_thread(types::Thread& thread, const events::ServerEvent& event, std::uint64_t now_ms);
void apply_to_thread(types::Thread& thread, const events::ServerEvent& event);

// Stores the event the way of a running turn: applied in place, then the row of the one message it
// concerns is written, and the chat row with it for the kinds that change the chat's own fields; a
// removal goes the copying way. No chat: success. The error is the store's text.
Status save_stream_update(persistence::store::Store& store, std::string_view chat_id, const events::ServerEvent& event);

// Applies, logs and emits one event; never fails (a store failure is logged as a warning and the
// event still goes out). A tool that starts on a reply that has already ended is stored and sent as
// ended: done on a complete reply, error otherwise. Any thread may call it.
void record_and_emit(const EventTargets& targets, std::string_view chat_id, events::ServerEvent event);
// record_and_emit bound to the targets, for the modules below this one that record the events they
// make (the checks); it holds the targets' references.
std::function<void(std::string_view chat_id, events::ServerEvent event)> recorder(EventTargets targets);

// A running turn's event: tool and background-task windows open and close in the tracker, the event
// is recorded and emitted, and after a window closes each path attributed to it is recorded as a
// fileTouched of the same message.
void emit_turn_event(TurnContext& context, events::ServerEvent event);

// A piece of answer text (textDelta) or of reasoning (thinking): the other kind's pending block is
// stored first, the piece joins its buffer and goes to the chat log and the sink; nothing is
// stored for the piece itself.
void emit_text_delta(TurnContext& context, ReplyBuffers& buffers, events::ServerEvent event);
void emit_reasoning_delta(TurnContext& context, ReplyBuffers& buffers, events::ServerEvent event);

// Store what a buffer holds as one textDelta, or one closed thinking block, of the current reply.
// Nothing is emitted: the pieces were shown already.
void flush_text(TurnContext& context, ReplyBuffers& buffers);
void flush_reasoning(TurnContext& context, ReplyBuffers& buffers);

// Ends writing into the current reply (pending reasoning, then text, stored into it) and starts a
// new streaming assistant reply of the same turn, announced with messageStarted.
void start_next_reply(TurnContext& context, ReplyBuffers& buffers);

// Every running call of the list takes `status` and ends now; the others are left alone.
void end_running_tools(std::vector<types::ToolCall>& tools, types::ToolStatus status);

}  // namespace morvellan_server::orchestration::output::stream
