#include "logging/log.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "logging/app_log.h"
#include "logging/channel.h"
#include "logging/files/buffered_file.h"
#include "logging/files/entry.h"
#include "logging/files/rotating_file.h"
#include "logging/files/sink.h"
#include "logging/files/time.h"
#include "logging/scrub.h"
#include "logging/thread_log/thread_log.h"
#include "logging/writer.h"
#include "system/time.h"
#include "utf8/utf8.h"

namespace morvellan_server::logging {

namespace fs = std::filesystem;

namespace {

struct Record {
    std::uint64_t time = 0;
    LogLevel level = LogLevel::Info;
    std::string text;
};

using Message = std::variant<Record, Barrier>;

std::size_t cost(const Message& m) {
    const auto* r = std::get_if<Record>(&m);
    return r ? sizeof(Channel<Message>::Item) + r->text.size() : 0;
}

// The line form of "main.log"; a line feed in a message is written as \n so that a record stays
// one line and no message can forge another.
std::string render(const Record& r) {
    std::string line = files::format_log_time(r.time);
    line += " [";
    line += level_word(r.level);
    line += "] ";
    // Replaced before scrubbing: a stray byte inside or before a secret would hide it from the rules.
    for (char c : scrub::scrub_text(utf8::lossy(r.text))) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    return line;
}

void writer_loop(Channel<Message>& channel, fs::path path) {
    files::RotatingFile file(std::move(path));
    run_writer(
        channel, [&](Message& m) { file.append(render(std::get<Record>(m))); }, [&] { file.flush(); },
        [&](std::uint64_t n, Message& next) {
            file.append(render(Record{std::get<Record>(next).time, LogLevel::Warning, dropped_text(n)}));
            return true;
        });
}

struct AppLog {
    Channel<Message> channel{cost};
    std::mutex mutex;  // orders start and level changes; never taken by a record
    std::mutex observer_mutex;
    std::shared_ptr<const Observer> observer;  // tests only
    std::atomic<bool> started{false};
    LogLevel level = LogLevel::Info;
    std::thread writer;
};

AppLog& app() {
    static AppLog* log = new AppLog;
    return *log;
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> app_gate{0};

void submit(LogLevel level, std::string_view target, std::string_view text) {
    AppLog& a = app();
    std::shared_ptr<const Observer> observer;
    {
        std::lock_guard lock(a.observer_mutex);
        observer = a.observer;
    }
    if (observer) (*observer)(level, target, text);
    if (a.started) a.channel.send(Record{system::time::now_ms(), level, std::string(text)});
}

}  // namespace detail

Status start_app_log(const fs::path& launch_folder) {
    AppLog& a = app();
    std::lock_guard lock(a.mutex);
    if (a.started) return {};
    // Made here rather than at the writer's first line, so the channel is listed from the start.
    (void)files::BufferedFile(launch_folder / "main.log").open();
    try {
        a.writer = std::thread(writer_loop, std::ref(a.channel), launch_folder / "main.log");
        a.writer.detach();
    } catch (const std::system_error&) {
        return fail("failed to spawn thread");
    }
    a.started = true;
    if (!a.observer) detail::app_gate.store(static_cast<std::uint8_t>(a.level), std::memory_order_relaxed);
    return {};
}

void set_observer(Observer observer) {
    AppLog& a = app();
    std::lock_guard lock(a.mutex);
    {
        std::lock_guard olock(a.observer_mutex);
        a.observer = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
    }
    const LogLevel gate = a.observer ? LogLevel::Trace : (a.started ? a.level : LogLevel::Off);
    detail::app_gate.store(static_cast<std::uint8_t>(gate), std::memory_order_relaxed);
}

void set_app_level(LogLevel level) {
    AppLog& a = app();
    std::lock_guard lock(a.mutex);
    a.level = level;
    if (a.started && !a.observer) detail::app_gate.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

LogLevel app_level() {
    AppLog& a = app();
    std::lock_guard lock(a.mutex);
    return a.level;
}

void flush_all() {
    {
        AppLog& a = app();
        bool started = false;
        {
            std::lock_guard lock(a.mutex);
            started = a.started;
        }
        if (started) {
            wait_for_writer(a.channel);
        }
    }
    files::agents_sink().flush();
    files::window_sink().flush();
    files::imports_sink().flush();
    thread_log::process_log().flush();
}

}  // namespace morvellan_server::logging
