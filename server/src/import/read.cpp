#include "import/read.h"

#include <algorithm>

#include "import/antigravity.h"
#include "import/claude.h"
#include "import/codex.h"
#include "import/opencode.h"
#include "import/t3.h"
#include "persistence/store/store.h"
#include "system/fs/real_path.h"

namespace morvellan_server::import {

namespace {

std::vector<ImportedConversation> read_source(types::ImportSource kind, types::AgentKind default_agent) {
    switch (kind) {
        case types::ImportSource::Claude: return claude::read_sessions();
        case types::ImportSource::Antigravity: return antigravity::read_sessions();
        case types::ImportSource::Codex: return codex::read_sessions();
        case types::ImportSource::T3: return t3::read_threads();
        case types::ImportSource::OpenCode: return opencode::read_sessions(default_agent);
    }
    return {};
}

bool has_user_message(const ImportedConversation& conversation) {
    return std::any_of(conversation.messages.begin(), conversation.messages.end(),
                       [](const ImportedMessage& m) { return m.role == types::Role::User; });
}

}  // namespace

std::vector<ImportedConversation> read_conversations(types::ImportSource kind, types::AgentKind default_agent) {
    const std::string label(types::label(kind));
    std::vector<ImportedConversation> read = read_source(kind, default_agent);
    const std::size_t total = read.size();
    std::vector<ImportedConversation> kept;
    for (ImportedConversation& conversation : read) {
        if (has_user_message(conversation)) {
            kept.push_back(std::move(conversation));
        } else {
            log_line(label + ": skipped " + conversation.id + " (" + conversation.folder + "): no user message");
        }
    }
    log_line(label + ": read " + std::to_string(total) + " conversations, " + std::to_string(kept.size()) +
             " with a user message");
    return kept;
}

bool present(const ImportedConversation& conversation, const KnownSessions& known, const ImportedKeys& imported) {
    if (conversation.transcript_only) {
        return std::find(imported.begin(), imported.end(), conversation.id) != imported.end();
    }
    return std::find(known.begin(), known.end(), std::pair{conversation.agent, conversation.id}) != known.end();
}

ScanStep scan_source(const persistence::store::Store& store, const std::filesystem::path& chats_folder,
                     types::ImportSource kind, const KnownSessions& known, const ImportedKeys& imported) {
    const std::string label(types::label(kind));
    const std::vector<types::AgentKind> agents = store.read_settings().agents;
    const types::AgentKind default_agent = agents.empty() ? types::AgentKind::Claude : agents.front();
    std::vector<ImportedConversation> list = read_conversations(kind, default_agent);
    ScanStep step;
    step.subagents = static_cast<std::uint32_t>(
        std::count_if(list.begin(), list.end(), [](const ImportedConversation& c) { return c.subagent; }));
    const std::string chats = chats_folder.native();
    std::vector<ImportedConversation> counted;
    for (ImportedConversation& conversation : list) {
        if (conversation.subagent) {
            log_line(label + ": skipped " + conversation.id + ": sub-agent run");
        } else if (system::fs::path_inside_resolved(conversation.folder, chats)) {
            log_line(label + ": skipped " + conversation.id + ": a Morvellan chat");
        } else if (!conversation.transcript_only && !usable_session_id(conversation.id)) {
            // It would reach the agent's resume option, where a leading "-" reads as an option.
            log_line(label + ": skipped " + conversation.id + ": not a usable session id");
        } else {
            counted.push_back(std::move(conversation));
        }
    }
    step.found = static_cast<std::uint32_t>(counted.size());
    for (ImportedConversation& conversation : counted) {
        if (present(conversation, known, imported)) {
            log_line(label + ": skipped " + conversation.id + ": already in Morvellan");
        } else {
            step.fresh.push_back(std::move(conversation));
        }
    }
    log_line(label + ": " + std::to_string(step.found) + " found, " + std::to_string(step.fresh.size()) + " new, " +
             std::to_string(step.subagents) + " sub-agent runs");
    return step;
}

}  // namespace morvellan_server::import
