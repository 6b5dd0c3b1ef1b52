// Text arguments that reach the system: file-system paths, programs, their arguments and links.
// The system reads such a text up to its first NUL, so one holding a NUL would name another file,
// program or link: it is refused before anything touches the disk or starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_table/args.h"
#include "provider/mcp/config/server.h"
#include "result.h"
#include "types/attachment.h"

namespace morvellan::command_table {

struct PathText {
    std::string text;
};

// A list of paths (`paths`).
struct PathTexts {
    std::vector<std::string> texts;
};

// A link handed to the system's opener (`url`).
struct LinkText {
    std::string text;
};

// The attachments of a message, whose files are read (`attachments`).
struct AttachedFiles {
    std::vector<morvellan_server::types::Attachment> list;
};

// An MCP server, started as its command with its arguments or reached at its URL (`server`).
struct McpServerArg {
    morvellan_server::provider::mcp::config::McpServer server;
};

// Whether the system would see `path` cut short.
bool holds_nul(std::string_view path);

// Nothing, or "{path}: the path holds a NUL character".
Status path_without_nul(std::string_view path);

// The text reader's value, or "{path}: the path holds a NUL character".
template <>
struct ArgReader<PathText> {
    static Result<PathText> read(const Arguments& args, std::string_view key);
};

// As above; an absent key and null are none.
template <>
struct ArgReader<std::optional<PathText>> {
    static Result<std::optional<PathText>> read(const Arguments& args, std::string_view key);
};

// The list reader's value, or the path text of its first element that holds a NUL.
template <>
struct ArgReader<PathTexts> {
    static Result<PathTexts> read(const Arguments& args, std::string_view key);
};

// The text reader's value, or "{link}: the link holds a NUL character".
template <>
struct ArgReader<LinkText> {
    static Result<LinkText> read(const Arguments& args, std::string_view key);
};

// Attachments whose files are read: the path text of the first whose path holds a NUL.
template <>
struct ArgReader<AttachedFiles> {
    static Result<AttachedFiles> read(const Arguments& args, std::string_view key);
};

// The record reader's server, or the path text of its command or of an argument holding a NUL,
// the link text of such a URL.
template <>
struct ArgReader<McpServerArg> {
    static Result<McpServerArg> read(const Arguments& args, std::string_view key);
};

}  // namespace morvellan::command_table
