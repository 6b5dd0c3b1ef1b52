// The turn's request record and the bridge's own line protocol: reading input lines, writing
// event lines.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "json/codec.h"
#include "json/record.h"
#include "provider/opencode/bridge.h"
#include "system/write_all.h"

namespace morvellan_server::provider::opencode::bridge {

MV_JSON_RECORD(SlashCommand) {
    static const auto d = json::record<SlashCommand>("SlashCommand", {
                                                                         json::required<&SlashCommand::name>("name"),
                                                                         json::required<&SlashCommand::text>("text"),
                                                                     });
    return d;
}

MV_JSON_RECORD(Request) {
    static const auto d = json::record_named("struct Request with 12 elements", "struct Request with 12 elements",
                                             {
                                                 json::required<&Request::bin>("bin"),
                                                 json::required<&Request::root>("root"),
                                                 json::optional<&Request::sessionId>("sessionId"),
                                                 json::optional<&Request::model>("model"),
                                                 json::optional<&Request::effort>("effort"),
                                                 json::required<&Request::agent>("agent"),
                                                 json::required<&Request::permissions>("permissions"),
                                                 json::required<&Request::text>("text"),
                                                 json::required<&Request::files>("files"),
                                                 json::optional_defaulted<&Request::command>("command"),
                                                 json::defaulted<&Request::compactWindow>("compactWindow"),
                                                 json::optional_defaulted<&Request::systemPrompt>("systemPrompt"),
                                             });
    return d;
}

Result<Request> Request::from_json(std::string_view line) { return json::from_text<Request>(line); }

std::optional<std::string> LineReader::read_line() {
    constexpr std::size_t kChunk = 8192;
    std::size_t scanned = start_;
    for (;;) {
        const std::size_t newline = buffer_.find('\n', scanned);
        if (newline != std::string::npos) {
            std::size_t end = newline;
            if (end > start_ && buffer_[end - 1] == '\r') --end;
            std::string line = buffer_.substr(start_, end - start_);
            start_ = newline + 1;
            return line;
        }
        if (at_end_) {
            if (start_ == buffer_.size()) return std::nullopt;
            std::string line = buffer_.substr(start_);
            start_ = buffer_.size();
            return line;
        }
        // Drop what was handed out before reading more, so a long session does not grow the buffer.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        scanned = buffer_.size();
        const std::size_t have = buffer_.size();
        buffer_.resize(have + kChunk);
        ssize_t got;
        do got = ::read(fd_, buffer_.data() + have, kChunk);
        while (got < 0 && errno == EINTR);
        buffer_.resize(have + static_cast<std::size_t>(got > 0 ? got : 0));
        if (got <= 0) at_end_ = true;
    }
}

void read_input(LineReader& reader, const ChannelPtr& channel) {
    while (auto line = reader.read_line()) {
        if (!channel->send(Input{std::move(*line)})) return;
    }
}

namespace {

std::mutex output_mutex;
std::atomic<int> output_fd{STDOUT_FILENO};

}  // namespace

void emit(const json::Value& event) {
    std::string line = json::write_text(event);
    line += '\n';
    std::lock_guard lock(output_mutex);
    (void)system::write_all(output_fd.load(), line);
}

void set_event_output(int fd) { output_fd.store(fd); }

}  // namespace morvellan_server::provider::opencode::bridge
