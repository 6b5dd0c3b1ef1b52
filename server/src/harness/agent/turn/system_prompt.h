// The system prompt of a built-in agent turn, and the MCP tools appended to its tool list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/api/request.h"
#include "provider/mcp/mcp_tool.h"

namespace morvellan_server::harness::agent::turn {

// What the prompt takes from the turn request.
struct PromptInputs {
    std::string root;  // the working folder as the request writes it
    std::optional<std::string> instructions;
    bool plan = false;
    std::string provider_prompt;  // the provider's own system prompt
};

// The most characters kept of a project's instruction file.
inline constexpr std::size_t kInstructionChars = 20000;

// The prompt: where and when the agent works, the guidance, then the request's instructions, the
// plan or computer-use paragraph, the project's AGENTS.md or else CLAUDE.md (a regular UTF-8 file
// whose real path lies in the project, cut at 20000 characters) and the provider's prompt.
// `now_ms` gives the date.
std::string system_prompt(const PromptInputs& inputs, const std::filesystem::path& folder, std::uint64_t now_ms);
// The prompt of the request's turn, dated by the clock.
std::string system_prompt(const provider::api::Request& request, const std::filesystem::path& folder);

// One definition per MCP tool, in order, pushed onto the tool list.
void mcp_tool_definitions(const std::vector<provider::mcp::McpTool>& mcp_tools, json::Value& definitions);

}  // namespace morvellan_server::harness::agent::turn
