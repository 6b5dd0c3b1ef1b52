// The server's side of importing: counting a source's new conversations, importing the new ones of
// some sources as chats, and the chat built from one conversation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "import/records.h"
#include "persistence/store/store.h"
#include "result.h"
#include "types/thread.h"

namespace morvellan_server::import {

// The store the chats go to, and where a chat outside any project keeps its own folder.
struct ImportServices {
    persistence::store::Store& store;
    std::filesystem::path chats_dir;
};

// How many of the source's conversations count and how many are new. Never fails; takes no lock
// of its own.
ImportScan scan(const ImportServices& services, types::ImportSource kind);

// Imports every new conversation of the sources, in order, adding projects for their folders, and
// stores the chats in one transaction at the end: the number stored, or the error text of the step
// that stopped it (then none are stored; projects added so far stay). One import runs at a time in
// the process: a second waits, and then finds the first one's chats present.
Result<std::uint32_t> run_import(const ImportServices& services, const std::vector<types::ImportSource>& sources);

// The chat for the conversation: full access, bound to its session when it can be resumed, else
// carrying the transcript to send first.
types::Thread thread_from_conversation(const ImportedConversation& conversation, std::optional<std::string> project_id);

}  // namespace morvellan_server::import
