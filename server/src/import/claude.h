// Claude Code's conversations: the JSON-lines transcripts under its configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "import/records.h"

namespace morvellan_server::import::claude {

// Every transcript of every project folder under "projects", and the "subagents" transcripts beside
// them, in listing order. Never fails: what cannot be read costs that file and a line in the log.
std::vector<ImportedConversation> read_sessions();

// One transcript, read line by line; none when it cannot be read (a byte that is not UTF-8
// included) or names no session and folder.
std::optional<ImportedConversation> read_transcript(const std::filesystem::path& path);

}  // namespace morvellan_server::import::claude
