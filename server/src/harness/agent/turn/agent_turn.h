// The agent state: the one record of a turn inside the bridge process, lent by the bridge mode to
// the turn loop for the whole turn; every part of the built-in agent works on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "harness/agent/calls/records.h"
#include "harness/agent/turn/seeded_hash.h"
#include "json/value.h"
#include "provider/api/image_in.h"
#include "provider/api/request.h"
#include "system/channel/channel.h"
#include "system/fs/real_path.h"
#include "system/http/http.h"

namespace morvellan_server::harness::agent::turn {

inline constexpr std::string_view kLogTarget = "morvellan_server::harness::agent::turn";

// Keyed by texts a model chooses (paths, call ids): hashed with a per-process random key.
template <class T>
using SeededMap = std::unordered_map<std::string, T, SeededHash, std::equal_to<>>;

struct AgentTurn {
    // Filled by the bridge mode.
    provider::api::Request request;
    std::filesystem::path working_folder;  // the request's root
    // Its canonical path, taken once at the turn's start (empty when it could not be): each call's
    // path is then resolved below it rather than from "/".
    std::string working_folder_real;
    std::string session_id;                 // the request's, or a new random UUID
    std::filesystem::path session_file;     // <sessionsDir>/<session id>.json
    std::vector<json::Value> conversation;  // the chat messages after the system prompt
    // The size the service last reported for the conversation (prompt plus completion tokens of
    // the last reply that reported usage), 0 for none; kept in the session file.
    std::uint64_t last_prompt_size = 0;
    // The later standard-input lines, parsed, in arrival order; closed when the input ends.
    std::shared_ptr<system::channel::Channel<json::Value>> input;
    system::http::Client client;
    json::Value tools = json::Value::array();  // built-in definitions, then the MCP tools
    std::string system_prompt;
    // A regular file stood at session_file when the bridge looked (never through a link, never
    // waiting on a FIFO); a named session without one is lost.
    bool session_file_found = false;

    // The loop's own state, empty at the start.
    // Not looked up (none), looked up and not found (a none inside), or the model's context length.
    std::optional<std::optional<std::uint64_t>> context_length;
    std::vector<json::Value> pending_input;              // "steer" and "compact" lines not yet acted on
    std::vector<provider::api::ImageIn> pending_images;  // opened by read_file in this tool round
    std::string last_call;
    std::uint32_t repeat_count = 0;
    SeededMap<calls::FileStamp> read_stamps;     // by absolute path
    SeededMap<calls::ToolResult> results_ahead;  // by tool-call id, from the parallel batch
    std::uint64_t compact_window = 0;            // tokens, 0 for none
    bool quiet = false;                          // compaction's own requests run: no text or reasoning events
    bool input_closed = false;                   // the application closed standard input
    bool reply_cut_off = false;                  // the reply being answered stopped at the output limit
};

inline void set_working_folder(AgentTurn& turn, std::filesystem::path folder) {
    turn.working_folder = std::move(folder);
    turn.working_folder_real = system::fs::existing_real_path(turn.working_folder.native()).value_or("");
}

}  // namespace morvellan_server::harness::agent::turn
