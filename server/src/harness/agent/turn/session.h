// The session file: a built-in agent session's conversation between turns, read once before a
// turn and rewritten whole after every step of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "json/value.h"
#include "result.h"

namespace morvellan_server::harness::agent::turn {

struct AgentTurn;

// The largest session file that is read; a larger one loads as an empty conversation.
inline constexpr std::size_t kSessionFileCap = std::size_t{1} << 31;

struct LoadedSession {
    // A regular file stood at the path. A link, a folder, a FIFO or a socket there counts as no file
    // (the open never follows a link and never blocks).
    bool found = false;
    std::vector<json::Value> conversation;
    std::uint64_t last_prompt_size = 0;
};

// Reads the file. Loading never fails: a file that is not JSON, whose `messages` is not an array, or
// that is too large starts an empty conversation; `context` counts only as a non-negative whole
// number written without fraction or exponent, else 0. Other members are ignored.
LoadedSession load_session(const std::filesystem::path& file);

// Writes {"context", "messages", "model"} of the turn as compact JSON over the session file through
// the atomic file write: the file is 0600, a missing folder is made 0700, and a reader sees either
// the old or the new content whole. The error is the write's text.
Status save_session(const AgentTurn& turn);

// The session's folder for tool outputs too long for the conversation, beside its file (the file's
// path without ".json"); made 0700 with its missing parents when it is not there.
Result<std::filesystem::path> session_outputs_folder(const AgentTurn& turn);

}  // namespace morvellan_server::harness::agent::turn
