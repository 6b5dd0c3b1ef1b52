// The helper mode "--mcp-proxy": an agent CLI starts this program as an MCP server's process, and
// the proxy carries the lines both ways, unread, between the CLI and the application's relay.
#pragma once

namespace morvellan_server::provider::mcp::relay {

// argv[1] is "--mcp-proxy", then the relay file, the server and optionally the chat. Returns 2 on
// a wrong count, 1 when the relay cannot be read, reached or written to; the reader thread ends
// the process with 0 once the relay closes its side.
int run_mcp_proxy(int argc, char** argv);

// The reader thread's body: the relay's lines to standard output, each flushed at once; ends the
// process with 0 at the end of the stream, a read error or a failed write.
[[noreturn]] void copy_socket_to_stdout(int socket);

}  // namespace morvellan_server::provider::mcp::relay
