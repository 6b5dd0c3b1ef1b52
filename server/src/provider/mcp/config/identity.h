// A server's identity: 16 hexadecimal digits that name one launch (program, arguments,
// environment, URL, headers) without giving any of it away.
#pragma once

#include <filesystem>
#include <string>

#include "provider/mcp/config/server.h"

namespace morvellan_server::provider::mcp::config {

// Keyed BLAKE2b of the launch's canonical text, under the key kept in "mcp-identity.key" in the
// data folder (made once, 0600). Without that key (no folders yet, or the file cannot be read or
// made) a key of this process serves, with one warning, and identities change at the next launch.
std::string server_identity(const McpServer& server);

// The canonical text the identity is taken of: compact JSON of "args", "command" (trimmed, or
// null), "env", "headers" and "url" (or null), keys in ascending order.
std::string identity_text(const McpServer& server);

// The 32-byte key file in the folder: read when it is there, else made. Two processes making it
// at once end with the same key. Fails when it cannot be read or made.
Result<std::string> identity_key(const std::filesystem::path& folder);

}  // namespace morvellan_server::provider::mcp::config
