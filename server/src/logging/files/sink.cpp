#include "logging/files/sink.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <system_error>
#include <variant>
#include <vector>

#include "logging/channel.h"
#include "logging/files/render.h"
#include "logging/thread_log/thread_log.h"
#include "logging/writer.h"
#include "system/time.h"

namespace morvellan_server::logging::files {

namespace fs = std::filesystem;

namespace {

using Message = std::variant<LogEntry, Barrier>;

std::size_t cost(const Message& m) {
    const auto* e = std::get_if<LogEntry>(&m);
    return e ? sizeof(Channel<Message>::Item) + text_bytes(*e) : 0;
}

void writer_loop(Channel<Message>& channel, fs::path folder, std::uint64_t rotate_at) {
    std::map<std::string, std::unique_ptr<RotatingFile>, std::less<>> files;
    auto write_entry = [&](const LogEntry& e) {
        auto line = render_entry(e);
        if (!line) return;
        auto it = files.find(e.file_name);
        if (it == files.end()) {
            it = files.emplace(e.file_name, std::make_unique<RotatingFile>(folder / e.file_name, rotate_at)).first;
        }
        it->second->append(*line);
    };
    run_writer(
        channel, [&](Message& m) { write_entry(std::get<LogEntry>(m)); },
        [&] {
            for (auto& [name, file] : files) file->flush();
        },
        [&](std::uint64_t dropped, Message& next) {
            write_entry(dropped_entry(dropped, std::get<LogEntry>(next)));
            return true;
        });
}

struct OutputChoice {
    LogLevel level;
    LogBody::Kind kind;
};

std::optional<OutputChoice> choose(LogLevel max, bool mentions) {
    switch (max) {
        case LogLevel::Trace: return OutputChoice{LogLevel::Trace, LogBody::Kind::Raw};
        case LogLevel::Debug: return OutputChoice{LogLevel::Debug, LogBody::Kind::Outline};
        case LogLevel::Error:
        case LogLevel::Warning:
        case LogLevel::Info:
            if (mentions) return OutputChoice{LogLevel::Error, LogBody::Kind::Outline};
            return std::nullopt;
        case LogLevel::Off: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

struct LogSink::Shared {
    explicit Shared(std::size_t budget) : channel(cost, budget) {}
    Channel<Message> channel;
    std::atomic<bool> started{false};
};

std::string agent_file_name(std::optional<types::AgentKind> kind, std::string_view default_name) {
    if (!kind) return std::string(default_name);
    return "agent-" + std::string(types::text(*kind)) + ".log";
}

LogSink::LogSink(std::string default_file_name, thread_log::ThreadLog* chats, std::uint64_t rotate_at,
                 std::size_t channel_bytes)
    : default_file_name_(std::move(default_file_name)),
      chats_(chats),
      rotate_at_(rotate_at),
      shared_(std::make_unique<Shared>(channel_bytes)) {}

LogSink::~LogSink() {
    shared_->channel.close();
    if (writer_.joinable()) writer_.join();
}

thread_log::ThreadLog& LogSink::chats() const { return chats_ ? *chats_ : thread_log::process_log(); }

Status LogSink::start(const fs::path& launch_folder) {
    try {
        std::call_once(started_, [&] {
            writer_ = std::thread(writer_loop, std::ref(shared_->channel), launch_folder, rotate_at_);
            shared_->started.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    return {};
}

bool LogSink::started() const { return shared_->started.load(std::memory_order_acquire); }

void LogSink::log(LogLevel level, std::string_view source, const LogContext& context, LogBody body) {
    if (context.chat_id && admits(chats().level(), level)) {
        chats().send_entry(level, source, context, body);
    }
    write_agent_file(level, source, context, std::move(body));
}

void LogSink::write_agent_file(LogLevel level, std::string_view source, const LogContext& context, LogBody body) {
    if (!level_.admits(level) || !started()) return;
    LogEntry e;
    e.body = std::move(body);
    e.chat_id = context.chat_id;
    e.message_id = context.message_id;
    e.process_id = context.process_id;
    e.agent_kind = context.agent_kind;
    e.file_name = agent_file_name(context.agent_kind, default_file_name_);
    e.source = source;
    e.time = system::time::now_ms();
    e.level = level;
    shared_->channel.send(std::move(e));
}

void LogSink::log_agent_output(std::string_view source, const LogContext& context, std::string_view line) {
    std::optional<bool> mentions;
    auto mentioned = [&] {
        if (!mentions) mentions = mentions_error(line);
        return *mentions;
    };
    const LogLevel own = level();
    if (own != LogLevel::Off && started()) {
        const bool m = (own == LogLevel::Trace || own == LogLevel::Debug) ? false : mentioned();
        if (auto c = choose(own, m)) write_agent_file(c->level, source, context, LogBody{c->kind, std::string(line)});
    }
    if (context.chat_id) {
        thread_log::ThreadLog& log = chats();
        const LogLevel chat = log.level();
        if (chat != LogLevel::Off && log.started()) {
            const bool m = (chat == LogLevel::Trace || chat == LogLevel::Debug) ? false : mentioned();
            if (auto c = choose(chat, m))
                log.send_entry(c->level, source, context, LogBody{c->kind, std::string(line)});
        }
    }
}

void LogSink::flush() {
    if (!started()) return;
    wait_for_writer(shared_->channel);
}

LogSink& agents_sink() {
    static LogSink* sink = new LogSink("agents.log");
    return *sink;
}

LogSink& window_sink() {
    static LogSink* sink = new LogSink("window.log");
    return *sink;
}

LogSink& imports_sink() {
    static LogSink* sink = new LogSink("imports.log");
    return *sink;
}

}  // namespace morvellan_server::logging::files
