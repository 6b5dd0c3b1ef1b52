// The chat summaries of the sidebar list: each chat's record with only the messages the list
// needs, shared with the chat's own message list rather than copied.
#pragma once

#include "types/message.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store {

// Whether a summary keeps this message wherever it stands: it is streaming, holds a background
// task that is running or waiting, is queued, or holds an approval that is pending. A summary
// keeps the chat's last message besides.
bool kept_in_summary(const types::Message& message);

// The chat with only the messages its summary keeps, in chat order; every other member as it is.
// Walks every message (the store keeps the positions of its chats up to date instead).
types::Thread summarize(const types::Thread& chat);

}  // namespace morvellan_server::persistence::store
