#include "logging/thread_log/thread_log.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <system_error>
#include <variant>

#include "logging/channel.h"
#include "logging/files/launch_folder.h"
#include "logging/files/render.h"
#include "logging/home_text.h"
#include "logging/thread_log/chat_file.h"
#include "logging/writer.h"
#include "system/time.h"

namespace morvellan_server::logging::thread_log {

namespace fs = std::filesystem;

namespace {

struct HeaderRequest {
    std::string chat_id;
    std::string header;
    std::promise<Result<fs::path>> reply;
};

using Message = std::variant<files::LogEntry, HeaderRequest, Barrier>;

// A header request is never dropped: the report waits for its answer.
std::size_t cost(const Message& m) {
    const auto* e = std::get_if<files::LogEntry>(&m);
    return e ? sizeof(Channel<Message>::Item) + files::text_bytes(*e) : 0;
}

struct Chat {
    std::deque<std::string> held;
    std::uint64_t held_bytes = 0;
    std::optional<ChatFile> file;
};

// The writer thread's state; it alone touches the chat files.
class Writer {
public:
    Writer(fs::path folder, std::optional<std::string> home) : folder_(std::move(folder)), home_(std::move(home)) {}

    // The dropped count goes before the next entry, into that entry's chat.
    bool warn_dropped(std::uint64_t n, const Message& next) {
        const auto* e = std::get_if<files::LogEntry>(&next);
        if (!e || !e->chat_id || !is_usable_chat_id(*e->chat_id)) return false;
        files::LogEntry warning = files::dropped_entry(n, *e);
        warning.chat_id = e->chat_id;
        write_entry(warning);
        return true;
    }

    void handle(Message& m) {
        if (auto* e = std::get_if<files::LogEntry>(&m))
            write_entry(*e);
        else if (auto* h = std::get_if<HeaderRequest>(&m))
            answer(*h);
    }

    void flush() {
        const bool close_all = with_file_.size() > kOpenFiles;
        for (Chat* c : with_file_) {
            if (!c->file->is_open()) continue;
            c->file->flush();
            if (close_all) c->file->close();
        }
    }

private:
    void write_entry(const files::LogEntry& e) {
        if (!e.chat_id || !is_usable_chat_id(*e.chat_id)) return;
        auto line = files::render_entry(e);
        if (!line) return;
        if (home_) replace_home(*line, *home_);
        Chat& c = chats_[*e.chat_id];
        if (!c.file) {
            c.held_bytes += line->size() + 1;
            c.held.push_back(std::move(*line));
            while (c.held_bytes > kHeldBytes && !c.held.empty()) {
                c.held_bytes -= c.held.front().size() + 1;
                c.held.pop_front();
            }
        } else {
            c.file->write_line(*line);
        }
        if (e.level == LogLevel::Error || e.level == LogLevel::Warning) open_chat_file(*e.chat_id, c);
    }

    void answer(HeaderRequest& r) {
        Result<fs::path> result = fail("Could not write the chat log of " + r.chat_id);
        try {
            result = write_header(r);
        } catch (...) {}
        r.reply.set_value(std::move(result));
    }

    Result<fs::path> write_header(const HeaderRequest& r) {
        if (!is_usable_chat_id(r.chat_id)) return fail("Not a chat: " + r.chat_id);
        Chat& c = chats_[r.chat_id];
        open_chat_file(r.chat_id, c);
        MV_TRY_WITH(c.file->rewrite_with_header(r.header, kKeptWithHeader),
                    [&](Error e) { return fail("Could not write " + c.file->path().string() + ": " + e.message); });
        return c.file->path();
    }

    void open_chat_file(const std::string& id, Chat& c) {
        if (!c.file) {
            c.file.emplace(folder_ / ("chat-" + id + ".log"));
            with_file_.push_back(&c);
        }
        for (const std::string& line : c.held) c.file->write_line(line);
        c.held.clear();
        c.held_bytes = 0;
    }

    fs::path folder_;
    std::optional<std::string> home_;
    std::map<std::string, Chat, std::less<>> chats_;
    std::vector<Chat*> with_file_;
};

void writer_loop(Channel<Message>& channel, fs::path folder, std::optional<std::string> home) {
    Writer writer(std::move(folder), std::move(home));
    run_writer(
        channel, [&](Message& m) { writer.handle(m); }, [&] { writer.flush(); },
        [&](std::uint64_t n, Message& next) { return writer.warn_dropped(n, next); });
}

}  // namespace

struct ThreadLog::Shared {
    explicit Shared(std::size_t budget) : channel(cost, budget) {}
    Channel<Message> channel;
    std::atomic<bool> started{false};
    fs::path folder;
};

bool is_usable_chat_id(std::string_view id) {
    return !id.empty() && id.find_first_of(std::string_view("\\/.\0", 4)) == std::string_view::npos;
}

ThreadLog::ThreadLog(std::size_t channel_bytes) : shared_(std::make_shared<Shared>(channel_bytes)) {}

ThreadLog::~ThreadLog() {
    shared_->channel.close();
    if (writer_.joinable()) writer_.join();
}

Status ThreadLog::start(const fs::path& launch_folder) {
    try {
        std::call_once(started_, [&] {
            shared_->folder = launch_folder;
            writer_ = std::thread(writer_loop, std::ref(shared_->channel), launch_folder, home_text());
            shared_->started.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    return {};
}

bool ThreadLog::started() const { return shared_->started.load(std::memory_order_acquire); }

std::optional<fs::path> ThreadLog::folder() const {
    if (!started()) return std::nullopt;
    return shared_->folder;
}

void ThreadLog::send_entry(LogLevel level, std::string_view source, const files::LogContext& context,
                           files::LogBody body) {
    if (!context.chat_id || !level_.admits(level) || !started()) return;
    files::LogEntry e;
    e.body = std::move(body);
    e.chat_id = context.chat_id;
    e.message_id = context.message_id;
    e.process_id = context.process_id;
    e.agent_kind = context.agent_kind;
    e.source = source;
    e.time = system::time::now_ms();
    e.level = level;
    shared_->channel.send(std::move(e));
}

void ThreadLog::log_text(LogLevel level, std::string_view chat_id, std::string_view source, std::string text) {
    if (!level_.admits(level) || !started()) return;
    files::LogContext context;
    context.chat_id = std::string(chat_id);
    send_entry(level, source, context, files::text_body(std::move(text)));
}

Result<fs::path> ThreadLog::write_header(std::string_view chat_id, std::string header, std::chrono::milliseconds wait) {
    if (!started()) return fail("There are no logs yet");
    HeaderRequest r{std::string(chat_id), std::move(header), {}};
    auto answer = r.reply.get_future();
    if (!shared_->channel.send(std::move(r))) return fail("The chat log has stopped");
    if (answer.wait_for(wait) != std::future_status::ready) return fail("The chat log did not answer");
    try {
        return answer.get();
    } catch (const std::future_error&) {  // the writer went away without answering
        return fail("The chat log did not answer");
    }
}

std::vector<fs::path> ThreadLog::earlier_chat_logs(std::string_view chat_id) const {
    std::vector<fs::path> out;
    const auto own = folder();
    if (!own || !is_usable_chat_id(chat_id)) return out;
    const std::string name = "chat-" + std::string(chat_id) + ".log";
    for (const fs::path& launch : files::list_launch_folders(own->parent_path())) {
        if (launch == *own) continue;
        std::error_code ec;
        const fs::path candidate = launch / name;
        if (fs::is_regular_file(candidate, ec)) out.push_back(candidate);
    }
    return out;
}

void ThreadLog::flush() {
    if (!started()) return;
    wait_for_writer(shared_->channel);
}

ThreadLog& process_log() {
    static ThreadLog* log = new ThreadLog;
    return *log;
}

Status start(const fs::path& launch_folder) { return process_log().start(launch_folder); }
void set_level(LogLevel level) { process_log().set_level(level); }
void send_entry(LogLevel level, std::string_view source, const files::LogContext& context, files::LogBody body) {
    process_log().send_entry(level, source, context, std::move(body));
}
void log_text(LogLevel level, std::string_view chat_id, std::string_view source, std::string text) {
    process_log().log_text(level, chat_id, source, std::move(text));
}
Result<fs::path> write_header(std::string_view chat_id, std::string header, std::chrono::milliseconds wait) {
    return process_log().write_header(chat_id, std::move(header), wait);
}
std::vector<fs::path> earlier_chat_logs(std::string_view chat_id) { return process_log().earlier_chat_logs(chat_id); }

}  // namespace morvellan_server::logging::thread_log
