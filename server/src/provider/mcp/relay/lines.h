// Line input and output on the relay's sockets and the proxy's pipes: the shared line reader, and
// a writer that sends each line whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "system/line_reader.h"
#include "system/process/fd.h"

namespace morvellan_server::provider::mcp::relay {

using system::LineReader;

// A socket shared by the threads of one connection: each line goes out whole under the lock. The
// socket closes when the last holder lets the writer go. The process ignores SIGPIPE, so a client
// that has gone gives an error.
class LineWriter {
public:
    explicit LineWriter(system::process::Fd fd) : fd_(std::move(fd)) {}
    // Writes the text and a line feed.
    Status write_line(std::string text);
    // Writes text that is whole lines already, in one go.
    Status write_lines(std::string_view lines);
    int fd() const { return fd_.get(); }
    // Ends the connection both ways without the lock, so a write blocked on a client that stopped
    // reading fails and the connection's reader sees the end.
    void shut_down();
    // Ends the connection's sending side only: the client sees the end, and its own end still comes.
    void end_writes();

private:
    std::mutex lock_;
    system::process::Fd fd_;
};

}  // namespace morvellan_server::provider::mcp::relay
