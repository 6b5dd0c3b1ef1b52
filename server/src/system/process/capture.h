// Reading a started child's two output pipes, and feeding its input, until it exits, a deadline
// passes or the caller has what it wants. However the run ends, the child's whole tree is ended through its unreaped
// handle before the call returns, so no descendant keeps running and nothing is left waiting on
// a pipe a descendant still holds: the call owns no threads and leaves none behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "system/process/child.h"

namespace morvellan_server::system::process {

struct CaptureOptions {
    std::chrono::steady_clock::time_point deadline;
    // How often the child's exit is asked while its pipes are quiet.
    std::chrono::milliseconds poll_interval{10};
    std::size_t chunk = 4096;
    // Bytes kept per stream; what comes after is still read, and dropped.
    std::size_t keep = std::numeric_limits<std::size_t>::max();
    // Asked with standard output so far whenever it has grown; true ends the run at once.
    std::function<bool(std::string_view)> done;
    // Written to the child's standard input pipe while both outputs are read, which is closed once
    // all of it is written: written whole first, an input larger than a pipe would wait forever on
    // a child whose answer has filled the other pipe. Without it the stdin pipe is left alone.
    std::optional<std::string_view> input;
};

enum class CaptureEnd : std::uint8_t { Exited, Done, Deadline };

struct Capture {
    CaptureEnd end = CaptureEnd::Exited;
    std::optional<system::process::ExitStatus> status;  // when it exited
    std::string out;                                    // bytes as read
    std::string err;
};

// The child must have been started with piped standard output and error (either may be missing).
// Fails only when asking whether the child has exited fails, or with the system's text when
// writing the input fails (the child is not waited for then); its tree is ended in both cases.
Result<Capture> capture_output(system::process::Child& child, const CaptureOptions& options);

}  // namespace morvellan_server::system::process
