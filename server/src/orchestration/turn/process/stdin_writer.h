// An agent's standard input: callers hand lines to an unbounded channel, and one writer thread per
// process writes them to the pipe in order, so no caller waits on the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/files/entry.h"
#include "logging/files/sink.h"
#include "orchestration/turn/process/input_message.h"
#include "system/channel/channel.h"
#include "system/process/fd.h"
#include "system/ranked_mutex.h"
#include "types/agent_kind.h"

namespace morvellan_server::orchestration::turn::process {

using LineChannel = system::channel::Channel<std::string>;

// The sending end: closes the channel when the last copy of the writer goes, so the writer thread
// finishes what it has and closes the pipe.
class LineSender {
public:
    explicit LineSender(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {}
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;
    ~LineSender() { channel_->close(); }
    // False when the receiving end is gone (the writer thread ended).
    bool send(std::string line) { return channel_->send(std::move(line)); }

private:
    std::shared_ptr<LineChannel> channel_;
};

// What a line looks like in the agent logs when it carries a secret; nothing for a plain line.
using LineRedactor = std::function<std::optional<std::string>(std::string_view line)>;

struct StdinWriter {
    std::unique_ptr<LineSender> sender;  // none once the input is closed
    logging::files::LogContext log_context;
    LineRedactor redact;
    logging::files::LogSink* sink = nullptr;
};

// The input slot of a running agent.
struct StdinSlot {
    system::RankedMutex lock{system::LockRank::Stdin};
    StdinWriter writer;
};

struct StdinOptions {
    LineRedactor redact;                      // none: the kind's redaction from the dispatch table
    logging::files::LogSink* sink = nullptr;  // none: the agents sink
};

// With a pipe: starts the writer thread ("agent-stdin") and returns the open writer. Without one:
// a closed writer and no thread.
StdinWriter open_stdin_slot(system::process::Fd pipe, std::string chat_id, std::uint32_t pid, types::AgentKind kind,
                            StdinOptions options = {});

// The line (without a line end) is logged as "in", redacted when it carries a secret, and handed to
// the writer thread. False when the input is closed or the writer thread has ended.
bool write_line(StdinWriter& writer, std::string_view line);

// write_line under the slot's lock.
bool send_line(StdinSlot& slot, std::string_view line);

// Closes the agent's input unless a steering message waits for its answer; `before` runs first,
// under the slot's lock, only when it does. Lock order: the slot, then the steering queue.
void close_stdin_if_idle(StdinSlot& slot, MessageQueue& steering, const std::function<void()>& before = {});

}  // namespace morvellan_server::orchestration::turn::process
