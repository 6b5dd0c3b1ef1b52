// Reading one import source, and the scan step that decides which of its conversations count and
// which are new. Takes the store and the application's chats folder, not the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "import/records.h"

namespace morvellan_server::persistence::store {
class Store;
}

namespace morvellan_server::import {

// Chats already in the store, as (agent, session id), and their `importedFrom` keys.
using KnownSessions = std::vector<std::pair<types::AgentKind, std::string>>;
using ImportedKeys = std::vector<std::string>;

struct ScanStep {
    std::uint32_t found = 0;
    std::uint32_t subagents = 0;
    std::vector<ImportedConversation> fresh;  // in the reader's order
};

// The source's conversations that hold a user message, in the reader's order. Never fails: a
// source that cannot be read gives none, and the log says why. `default_agent` serves the sources
// whose conversations name no agent of their own.
std::vector<ImportedConversation> read_conversations(types::ImportSource kind, types::AgentKind default_agent);

// Reads the source and drops, each with its line: sub-agent runs, conversations run in
// `chats_folder`, sessions no agent could be asked to resume, and those already present.
ScanStep scan_source(const persistence::store::Store& store, const std::filesystem::path& chats_folder,
                     types::ImportSource kind, const KnownSessions& known, const ImportedKeys& imported);

// Whether the conversation's key is already among the lists.
bool present(const ImportedConversation& conversation, const KnownSessions& known, const ImportedKeys& imported);

}  // namespace morvellan_server::import
