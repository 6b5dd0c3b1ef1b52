#include "command_table/path_text.h"

#include <utility>

namespace morvellan::command_table {

namespace {

namespace mcp_config = morvellan_server::provider::mcp::config;
using morvellan_server::types::Attachment;

Status link_without_nul(std::string_view link) {
    if (holds_nul(link)) return Error{std::string(link) + ": the link holds a NUL character"};
    return {};
}

}  // namespace

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Status path_without_nul(std::string_view path) {
    if (holds_nul(path)) return Error{std::string(path) + ": the path holds a NUL character"};
    return {};
}

Result<PathText> ArgReader<PathText>::read(const Arguments& args, std::string_view key) {
    std::string text = MV_TRY(ArgReader<std::string>::read(args, key));
    MV_TRY(path_without_nul(text));
    return PathText{std::move(text)};
}

Result<std::optional<PathText>> ArgReader<std::optional<PathText>>::read(const Arguments& args, std::string_view key) {
    std::optional<std::string> text = MV_TRY(ArgReader<std::optional<std::string>>::read(args, key));
    if (!text) return std::optional<PathText>();
    MV_TRY(path_without_nul(*text));
    return std::optional<PathText>(PathText{std::move(*text)});
}

Result<PathTexts> ArgReader<PathTexts>::read(const Arguments& args, std::string_view key) {
    std::vector<std::string> texts = MV_TRY(ArgReader<std::vector<std::string>>::read(args, key));
    for (const std::string& text : texts) MV_TRY(path_without_nul(text));
    return PathTexts{std::move(texts)};
}

Result<LinkText> ArgReader<LinkText>::read(const Arguments& args, std::string_view key) {
    std::string text = MV_TRY(ArgReader<std::string>::read(args, key));
    MV_TRY(link_without_nul(text));
    return LinkText{std::move(text)};
}

Result<AttachedFiles> ArgReader<AttachedFiles>::read(const Arguments& args, std::string_view key) {
    std::vector<Attachment> list = MV_TRY(ArgReader<std::vector<Attachment>>::read(args, key));
    for (const Attachment& attachment : list) MV_TRY(path_without_nul(attachment.path));
    return AttachedFiles{std::move(list)};
}

Result<McpServerArg> ArgReader<McpServerArg>::read(const Arguments& args, std::string_view key) {
    mcp_config::McpServer server = MV_TRY(ArgReader<mcp_config::McpServer>::read(args, key));
    if (server.command) MV_TRY(path_without_nul(*server.command));
    for (const std::string& arg : server.args) MV_TRY(path_without_nul(arg));
    if (server.url) MV_TRY(link_without_nul(*server.url));
    return McpServerArg{std::move(server)};
}

}  // namespace morvellan::command_table
