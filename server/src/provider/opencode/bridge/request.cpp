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
    std::string line;
    if (reader_.next(line) != system::LineReader::Got::Line) return std::nullopt;
    return line;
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
    std::string line = event_line(event);
    line += '\n';
    std::lock_guard lock(output_mutex);
    (void)system::write_all(output_fd.load(), line);
}

void set_event_output(int fd) { output_fd.store(fd); }

}  // namespace morvellan_server::provider::opencode::bridge
