// Codex's sessions: the rollout files under its home folder's "sessions", titled from its session
// index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "import/records.h"
#include "json/value_fwd.h"

namespace morvellan_server::import::codex {

// A rollout file and its last-write time as the folder listing gives it; the users only compare
// such times with each other.
using RolloutFile = std::pair<std::filesystem::file_time_type, std::filesystem::path>;

// Every ".jsonl" file at any depth under `folder`, in the order the walk meets them, unsorted. Links
// to folders are followed, and a folder met again (a link to a parent, a second mount) is walked
// once; folders that cannot be listed are passed over. No file is opened. Keeps no state, so two
// callers may walk at once.
std::vector<RolloutFile> list_rollout_files(const std::filesystem::path& folder);

// Rollout files are read through a buffer of this size, one line at a time.
inline constexpr std::size_t kRolloutBufferBytes = std::size_t{8} << 10;

// Session id to the name the index gives it; a later line for the same id wins.
using SessionIndex = std::unordered_map<std::string, std::string>;

// Every rollout under the Codex home's "sessions", titled from its session_index.jsonl, in the walk's
// order. Never fails: what cannot be read costs that file and a line in the log.
std::vector<ImportedConversation> read_sessions();

// The lines of session_index.jsonl holding a string "id" and "thread_name"; other lines are passed
// over.
SessionIndex read_index(std::string_view text);

// One rollout file: none, with its line in the log, when it cannot be opened or its first parsable
// line is no "session_meta" with a string id and cwd. Only lines naming "event_msg" are parsed; a
// line past kMaxLineBytes counts as unparsable, and a read failure after the header keeps what was
// read.
std::optional<ImportedConversation> read_session(const std::filesystem::path& path, const SessionIndex& index);

// The "text" strings of the list's parts whose "type" is `type`, joined with "\n"; empty when
// `content` is no list.
std::string content_text(const json::Value& content, std::string_view type);

}  // namespace morvellan_server::import::codex
