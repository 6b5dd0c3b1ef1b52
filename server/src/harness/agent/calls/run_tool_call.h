// One tool call of the built-in agent from its start to its end: the arguments, the events, the
// hooks, the permission step, running it here or in the application, and the capped result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "harness/agent/calls/records.h"
#include "harness/agent/request/reply.h"
#include "json/value_fwd.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::calls {

// What the loop gets back: the tool message's text, and whether the turn ends after this message.
struct CallOutcome {
    std::string text;
    bool stop = false;  // propose_plan
    bool operator==(const CallOutcome&) const = default;
};

// The whole handling of one call, on the loop's thread. Every call writes one "api.tool" first and
// one "api.tool_done" last; no failure of a call ends the turn. A name the turn did not offer is
// answered with the dispatcher's unknown-tool text before any hook or permission step: nothing runs.
CallOutcome run_tool_call(turn::AgentTurn& turn, const request::ReplyToolCall& call);

// Whether the turn's tool definitions (built-in, program and MCP alike) hold one of this name,
// compared byte for byte. Only such calls run: plan mode and the computer-use switch take
// their tools out of the list.
bool offered(const turn::AgentTurn& turn, std::string_view name);

// Whether the loop may run the call ahead, in parallel with others: an offered glob, grep,
// list_dir or read_file of no image, that no MCP tool shadows, no hook applies to and needs no
// permission.
bool can_run_ahead(const turn::AgentTurn& turn, std::string_view name, const json::Value& arguments);

// A read_file of an image (its `path` resolved against the working folder): the image joins the pending images and the
// answer says so; its failure text when it cannot be read. None for every other read_file.
std::optional<ToolResult> read_image_file(turn::AgentTurn& turn, const std::filesystem::path& resolved);

// After a successful read_file, write_file or edit_file with a text `path`: the file's present
// stamp under its resolved path.
void remember_read(turn::AgentTurn& turn, std::string_view name, const std::filesystem::path& resolved);

// The file's last-write time and size (links followed); none when its metadata cannot be read.
std::optional<FileStamp> file_modified_time(const std::filesystem::path& path);

// The conflict text of a write_file whose file changed since the model last read or wrote it in
// this turn; none when it may be written.
std::optional<std::string> stale_write_conflict(const turn::AgentTurn& turn, const json::Value& arguments);

// The name a long output of the call is saved under: the id's ASCII letters, digits, "_" and "-",
// else a new random UUID, and ".txt". When the session's folder holds that name already, the
// output goes to the first free one of "-2", "-3", … before ".txt".
std::string saved_output_name(std::string_view call_id);

}  // namespace morvellan_server::harness::agent::calls
