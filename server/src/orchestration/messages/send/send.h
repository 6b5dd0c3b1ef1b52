// How every user message enters a chat: checked, the /goal and automatic /compact handled, stored,
// and then steered, queued, written into the idle agent or started as a turn. Also the person's
// stop, the stop shared with clearing a chat, and the stop of everything at exit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "orchestration/turn/runner/session.h"
#include "persistence/store/store.h"
#include "provider/turn/message_text.h"
#include "result.h"
#include "types/agent_kind.h"
#include "types/attachment.h"
#include "types/message.h"

namespace morvellan_server::orchestration::messages::send {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::messages::send";
inline constexpr std::string_view kGoalWhileRunning =
    "A /goal command runs as a turn of its own; send it once this turn ends";
using provider::turn::kAntigravityGoalSetOnly;
using provider::turn::kApiNoGoal;
using provider::turn::kGoalNeedsAntigravity;
using provider::turn::kOpenCodeNoGoal;

// What sending a message works with; the server hands them out.
struct MessageServices {
    // The server's parts that a new turn starts with, by reference.
    turn::runner::TurnServices turn;
    // The same store and sink for the title job, which outlives the call: they share the server's
    // life, so the job holds them weakly and never keeps a closing application alive.
    std::weak_ptr<persistence::store::Store> title_store;
    std::weak_ptr<const events::EventSink> title_events;
};

// The stored user message, with `steer` or `queued` set as the delivery went.
Result<types::Message> send_message(const MessageServices& services, std::string chat_id, std::string text,
                                    std::vector<types::Attachment> attachments, bool queue);

struct AgentText {
    std::string text;
    std::optional<std::string> role;  // the custom agent the message uses, to remember as the chat's
};
// The text written into a live agent: the skill invocation and the role block applied.
AgentText compose_agent_text(const MessageServices& services, std::string_view chat_id, std::string_view text);

// The kind's window from the token settings; 0 is none.
std::uint64_t default_compact_window(const MessageServices& services, types::AgentKind kind);

// Starts the detached title thread with the settings' generateTitles flag.
void spawn_title_thread(const MessageServices& services, std::string chat_id, std::string prompt, std::string title,
                        types::AgentKind kind, std::optional<std::string> model);

// The person's stop: logged to the chat, then a soft stop.
void cancel_turn(const MessageServices& services, std::string_view chat_id);
// Soft: the agent is asked to interrupt; hard: its tree is ended. A Codex chat with an active goal
// gets the pause-goal line first.
void stop_chat_turn(const MessageServices& services, std::string_view chat_id, bool soft);
// Every background job ended while every turn is stopped; returns when both are done.
void shutdown_turns(const MessageServices& services);

}  // namespace morvellan_server::orchestration::messages::send
