// The agent's standard output, one line at a time, each bounded at 8 MiB.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "orchestration/turn/process/watched_pipe.h"

namespace morvellan_server::orchestration::turn::process {

inline constexpr std::size_t kLineCap = 8'388'608;
inline constexpr std::size_t kReadBuffer = 8'192;

class OutputLines {
public:
    explicit OutputLines(WatchedPipe pipe) : pipe_(std::move(pipe)) {}

    // The next line without its newline ("\r" kept), invalid UTF-8 replaced; nothing at the end of
    // the output. A line over the cap is dropped with one warning and the next line is returned.
    std::optional<std::string> read_output_line();

private:
    WatchedPipe pipe_;
    std::array<char, kReadBuffer> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::string line_;
    bool discarding_ = false;
    bool at_end_ = false;
};

}  // namespace morvellan_server::orchestration::turn::process
