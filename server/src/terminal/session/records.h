// The records a terminal session sends to the interface: its listing entry, the answer to a start
// or an attach, and the frames of an attachment's channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "json/declare.h"

namespace morvellan_server::terminal::session {

struct TerminalInfo {
    std::uint32_t id = 0;
    std::string name;
    std::string cwd;
    bool running = false;
    std::optional<std::uint32_t> exitCode;
    bool operator==(const TerminalInfo&) const = default;
};
MV_JSON_RECORD(TerminalInfo);

struct TerminalAttachment {
    std::uint32_t attachment = 0;
    TerminalInfo info;
    // What the window writes into its empty view before the frames that follow.
    std::string screen;
    bool operator==(const TerminalAttachment&) const = default;
};
MV_JSON_RECORD(TerminalAttachment);

struct OutputFrame {
    std::string data;
    bool operator==(const OutputFrame&) const = default;
};

struct ExitFrame {
    std::optional<std::uint32_t> code;
    bool operator==(const ExitFrame&) const = default;
};

// Tagged by "type": "output" or "exit".
using TerminalFrame = std::variant<OutputFrame, ExitFrame>;
MV_JSON_UNION(TerminalFrame);

// Hands one frame to one window. True when it went out; false, or an exception, drops the
// attachment, so a window that is gone no longer holds the typing. Called with the session lock
// held, from any thread.
using FrameSink = std::function<bool(const TerminalFrame&)>;

}  // namespace morvellan_server::terminal::session
