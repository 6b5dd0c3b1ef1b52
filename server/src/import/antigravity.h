// The Antigravity CLI's conversations: the chat files under its folder's "tmp", one folder per
// project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/records.h"
#include "json/value_fwd.h"

namespace morvellan_server::import::antigravity {

// Every chat file of every project folder of "tmp" whose project folder is known, in listing order.
// Never fails: what cannot be read costs that file or folder and a line in the log.
std::vector<ImportedConversation> read_sessions();

// Pushes the message object's text: "user" and "gemini" types only; without a readable
// "timestamp" it takes `default_time`.
void read_message(std::vector<ImportedMessage>& messages, const json::Value& message, std::int64_t default_time);

// The record for a chat whose header holds a string "sessionId"; none otherwise.
std::optional<ImportedConversation> build_conversation(const json::Value& header, std::string folder,
                                                       std::vector<ImportedMessage> messages);

}  // namespace morvellan_server::import::antigravity
