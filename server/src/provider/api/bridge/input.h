// The bridge's standard input after the request: whole lines out of a buffered reader of its own
// (never stdio, whose lock a blocked read would hold at the process's end), handed to the turn as
// parsed JSON values.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "system/channel/channel.h"

namespace morvellan_server::provider::api {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::api";

// The turn's input: parsed lines in arrival order, closed when the input ends.
using InputChannel = system::channel::Channel<json::Value>;

class BufferedReader {
public:
    // Reads `fd` (not owned) through a buffer of `capacity` bytes.
    explicit BufferedReader(int fd, std::size_t capacity = 8192);

    // The next line, its line feed kept (a last line without one as it stands); none at the end of
    // the input, on a read error, and for a line that is not UTF-8. No length limit applies.
    std::optional<std::string> next_line();

private:
    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;  // the input ended or failed; nothing more is read
};

// The line without its line feed, or carriage return and line feed.
std::string_view without_line_end(std::string_view line);

// The input thread's body: every later line parsed and sent, a line that is not JSON dropped; at
// the end of the input, a read error or a line that is not UTF-8 it closes the channel and ends,
// and it ends too once the channel is closed under it (the turn is over).
void read_bridge_input(std::shared_ptr<InputChannel> sender, BufferedReader reader);

}  // namespace morvellan_server::provider::api
