// The records a terminal session sends to the interface: its listing entry, the answer to a start
// or an attach, and the frames of an attachment's channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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

// The window's report for one frame: called once, with the bytes the sink queued for it, when
// its shell has written them out (or dropped them, its reader being gone). From any thread, never
// from inside the sink.
using FrameWritten = std::function<void(std::size_t bytes)>;

// Queues a frame for the window's shell: the bytes queued, which `written` later reports (0 when
// nothing waits, and then `written` is never called); none when the window is gone.
template <class F>
concept QueuesFrames = std::is_invocable_r_v<std::optional<std::size_t>, F&, const TerminalFrame&, FrameWritten>;
// Is done with a frame when the call returns: true when the frame went out.
template <class F>
concept TakesFrames = std::is_invocable_r_v<bool, F&, const TerminalFrame&>;

// Hands frames to one window, with the session lock held, from any thread; either kind above. A
// frame the window does not take (or an exception) drops the attachment, so a window that is gone
// no longer holds the typing.
class FrameSink {
public:
    FrameSink() = default;
    FrameSink(std::nullptr_t) {}
    template <QueuesFrames F>
    FrameSink(F queue) : queue_(std::move(queue)) {}
    template <TakesFrames F>
    FrameSink(F sink)
        : queue_([sink = std::move(sink)](const TerminalFrame& frame,
                                          const FrameWritten&) mutable -> std::optional<std::size_t> {
              if (!sink(frame)) return std::nullopt;
              return 0;
          }) {}

    std::optional<std::size_t> operator()(const TerminalFrame& frame, FrameWritten written) const {
        return queue_(frame, std::move(written));
    }
    explicit operator bool() const { return static_cast<bool>(queue_); }

private:
    std::function<std::optional<std::size_t>(const TerminalFrame&, FrameWritten)> queue_;
};

}  // namespace morvellan_server::terminal::session
