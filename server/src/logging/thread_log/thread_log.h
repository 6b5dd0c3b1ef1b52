// The per-chat logs: one file "chat-<id>.log" per chat in the launch folder. A chat's lines are
// held in memory (the newest 512 KiB) until its first warning or error, or a header request;
// from then on every line goes to the file. Producers hand entries to one writer thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/channel.h"
#include "logging/files/entry.h"
#include "logging/level_cell.h"
#include "result.h"

namespace morvellan_server::logging::thread_log {

inline constexpr std::uint64_t kHeldBytes = 512 * 1024;
inline constexpr std::size_t kOpenFiles = 32;
inline constexpr std::chrono::milliseconds kHeaderWait{5000};

// Non-empty, and none of "\", "/", "." (nor NUL): the id becomes a file name.
bool is_usable_chat_id(std::string_view id);

class ThreadLog {
public:
    // `channel_bytes` bounds the entries waiting for the writer; past it they are dropped, and the
    // count is written as a warning into the chat of the next entry written.
    explicit ThreadLog(std::size_t channel_bytes = kChannelBytes);
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;
    // Stops the writer after it has written everything sent.
    ~ThreadLog();

    // Only the first start takes effect; "failed to spawn thread" when no thread can be made.
    Status start(const std::filesystem::path& launch_folder);
    bool started() const;

    void set_level(LogLevel level) { level_.set(level); }
    LogLevel level() const { return level_.get(); }

    // Dropped unless the level is admitted, the context names a chat and the log is started.
    void send_entry(LogLevel level, std::string_view source, const files::LogContext& context, files::LogBody body);

    // One plain-text line for a chat.
    void log_text(LogLevel level, std::string_view chat_id, std::string_view source, std::string text);

    // Writes the chat's held lines to its file and puts `header` at its top; the file's path, or
    // "Not a chat: <id>" / "Could not write <path>: <error>". Waits up to `wait` for the writer's
    // answer ("The chat log did not answer"; the file may still get the header later); "There are
    // no logs yet" before the start, "The chat log has stopped" when the writer is gone.
    Result<std::filesystem::path> write_header(std::string_view chat_id, std::string header,
                                               std::chrono::milliseconds wait = kHeaderWait);

    // The chat's log files of earlier launches, oldest first.
    std::vector<std::filesystem::path> earlier_chat_logs(std::string_view chat_id) const;

    std::optional<std::filesystem::path> folder() const;

    // Returns once everything sent before the call is written and flushed.
    void flush();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    LevelCell level_;
    std::once_flag started_;
    std::thread writer_;
};

// The process-wide chat log.
ThreadLog& process_log();

Status start(const std::filesystem::path& launch_folder);
void set_level(LogLevel level);
void send_entry(LogLevel level, std::string_view source, const files::LogContext& context, files::LogBody body);
void log_text(LogLevel level, std::string_view chat_id, std::string_view source, std::string text);
Result<std::filesystem::path> write_header(std::string_view chat_id, std::string header,
                                           std::chrono::milliseconds wait = kHeaderWait);
std::vector<std::filesystem::path> earlier_chat_logs(std::string_view chat_id);

}  // namespace morvellan_server::logging::thread_log
