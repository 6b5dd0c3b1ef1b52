// The agent's standard error: every line logged, the last 4,096 bytes kept to explain a failed
// exit, and the explanation with a hint of what to do.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "logging/files/entry.h"
#include "logging/files/sink.h"
#include "orchestration/turn/process/watched_pipe.h"
#include "system/process/stderr_tail.h"
#include "types/agent_kind.h"

namespace morvellan_server::orchestration::turn::process {

inline constexpr std::size_t kStderrTail = 4'096;

// The collector thread's body: runs to the end of the pipe (or its silence after the leader's
// exit) and returns the tail, cut at a character boundary.
std::string collect_stderr(WatchedPipe pipe, const logging::files::LogContext& context,
                           logging::files::LogSink& sink = logging::files::agents_sink());

using system::process::keep_tail;

// The last `n` lines that are not blank, in their order, joined with "\n"; none without any.
std::optional<std::string> last_nonblank_lines(std::string_view text, std::size_t n = 3);

// For Claude Code, a known failure gets what the person should do after a blank line.
std::string agent_error_hint(std::string text, types::AgentKind kind);

}  // namespace morvellan_server::orchestration::turn::process
