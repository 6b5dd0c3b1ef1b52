// Titles for new chats: a plain title from the first message at once, and a better one from a
// small model when the settings ask for it. The title thread stores it only over the title the chat
// had when the message was sent.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_sink.h"
#include "types/agent_kind.h"

namespace morvellan_server::persistence::store {
class Store;
}

namespace morvellan_server::threads::title {

inline constexpr std::string_view kLogTarget = "morvellan_server::threads::title";

// What the title thread works from; the thread owns it.
struct TitleJob {
    std::string message;  // the first message with its leading mentions removed
    std::string chat_id;
    std::string title_before;  // replaced only while the chat still carries it
    std::optional<std::string> model;
    // Where the title goes, sharing their owner's life: never keeps a closing application alive,
    // the thread gives up when they are gone.
    std::weak_ptr<persistence::store::Store> store;
    std::weak_ptr<const events::EventSink> events;
    bool generate = false;  // the settings' generateTitles when the job was made
    types::AgentKind kind{};
};

// Runs the title job on a detached thread of its own; its failures end in the plain title.
void spawn_title_job(TitleJob job);

// Title threads started and not yet ended.
std::size_t running_title_jobs();

// The thread's body, on the caller's thread: picks the title, stores it with update_thread and,
// when it changed, logs and emits titleUpdated.
void run_title_job(TitleJob job);

}  // namespace morvellan_server::threads::title
