// Reading one CLI configuration file for the readers.
#include "provider/mcp/clis/internal/read.h"

#include "system/fs/read_file.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::clis {

std::optional<std::string> read_cli_file(const std::filesystem::path& path) {
    // A relative path would be read against whatever folder the process stands in.
    if (path.empty() || !path.is_absolute()) return std::nullopt;
    auto text = system::fs::read_regular_file(path, kCliFileMaxBytes, system::fs::Links::Follow);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return text;
}

}  // namespace morvellan_server::provider::mcp::clis
