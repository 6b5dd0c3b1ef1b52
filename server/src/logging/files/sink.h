// The file logs of the backend: the agents sink ("agents.log" and one file per agent kind), the
// window sink ("window.log") and the imports sink ("imports.log"). Producers filter by level and
// send; one writer thread per sink renders, scrubs and appends to rotated files. A writer that
// falls behind costs entries (counted, and reported in its next line), never memory or a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "logging/channel.h"
#include "logging/files/entry.h"
#include "logging/files/rotating_file.h"
#include "logging/level_cell.h"
#include "result.h"

namespace morvellan_server::logging::thread_log {
class ThreadLog;
}

namespace morvellan_server::logging::files {

// "agent-claude.log" … "agent-api.log"; without a kind, the sink's own file.
std::string agent_file_name(std::optional<types::AgentKind> kind, std::string_view default_name);

class LogSink {
public:
    // `chats` receives the copies of entries that name a chat (the process-wide chat log unless
    // given); `rotate_at` is the size past which a file rotates; `channel_bytes` bounds the entries
    // waiting for the writer, past which they are dropped and counted.
    explicit LogSink(std::string default_file_name, thread_log::ThreadLog* chats = nullptr,
                     std::uint64_t rotate_at = kRotateAt, std::size_t channel_bytes = kChannelBytes);
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    // Stops the writer after it has written everything sent.
    ~LogSink();

    // Only the first start takes effect; "failed to spawn thread" when no thread can be made.
    Status start(const std::filesystem::path& launch_folder);
    bool started() const;

    void set_level(LogLevel level) { level_.set(level); }
    LogLevel level() const { return level_.get(); }
    const std::string& default_file_name() const { return default_file_name_; }

    // A message: copied to the chat log when it names a chat, then to this sink's file.
    void log(LogLevel level, std::string_view source, const LogContext& context, LogBody body);

    // This sink's file only.
    void write_agent_file(LogLevel level, std::string_view source, const LogContext& context, LogBody body);

    // A raw line an agent wrote ("out") or was sent ("in"): trace keeps it whole, debug as an
    // outline, error to info only when it mentions an error. Chosen separately for this sink and
    // for the chat log, each by its own level.
    void log_agent_output(std::string_view source, const LogContext& context, std::string_view line);

    // Returns once everything sent before the call is written and flushed.
    void flush();

private:
    struct Shared;
    thread_log::ThreadLog& chats() const;

    std::string default_file_name_;
    thread_log::ThreadLog* chats_;
    std::uint64_t rotate_at_;
    LevelCell level_;
    std::unique_ptr<Shared> shared_;
    std::once_flag started_;
    std::thread writer_;
};

// The three process-wide sinks; they live as long as the process.
LogSink& agents_sink();
LogSink& window_sink();
LogSink& imports_sink();

}  // namespace morvellan_server::logging::files
