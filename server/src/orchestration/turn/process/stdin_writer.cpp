#include "orchestration/turn/process/stdin_writer.h"

#include <utility>

#include "logging/log.h"
#include "orchestration/turn/process/log_target.h"
#include "orchestration/turn/process/threads.h"
#include "provider/turn/dispatch.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

void writer_body(std::shared_ptr<LineChannel> channel, system::process::Fd pipe, logging::files::LogContext context,
                 logging::files::LogSink* sink) {
    std::string line;
    while (channel->receive(line)) {
        line.push_back('\n');
        if (auto written = system::process::write_all(pipe, line); !written) {
            const std::string& cause = written.error();
            sink->log(logging::LogLevel::Error, "write_failed", context, logging::files::text_body(cause));
            logging::warn(kLogTarget, "failed to write to agent: " + cause);
            break;
        }
    }
    // Later sends fail: the receiving end is gone.
    channel->close();
    pipe.reset();
}

}  // namespace

StdinWriter open_stdin_slot(system::process::Fd pipe, std::string chat_id, std::uint32_t pid, types::AgentKind kind,
                            StdinOptions options) {
    StdinWriter writer;
    writer.log_context = {std::move(chat_id), std::nullopt, pid, kind};
    writer.sink = options.sink ? options.sink : &logging::files::agents_sink();
    if (options.redact) {
        writer.redact = std::move(options.redact);
    } else if (auto redact = provider::turn::entry(kind).redact) {
        writer.redact = std::move(redact);
    }
    if (!pipe.valid()) return writer;
    auto channel = std::make_shared<LineChannel>();
    writer.sender = std::make_unique<LineSender>(channel);
    spawn_detached("agent-stdin", [channel, pipe = std::make_shared<system::process::Fd>(std::move(pipe)),
                                   context = writer.log_context, sink = writer.sink]() mutable {
        writer_body(std::move(channel), std::move(*pipe), std::move(context), sink);
    });
    return writer;
}

bool write_line(StdinWriter& writer, std::string_view line) {
    if (!writer.sender) return false;
    std::optional<std::string> shown;
    if (writer.redact) shown = writer.redact(line);
    writer.sink->log_agent_output("in", writer.log_context, shown ? std::string_view(*shown) : line);
    return writer.sender->send(std::string(line));
}

bool send_line(StdinSlot& slot, std::string_view line) {
    std::lock_guard lock(slot.lock);
    return write_line(slot.writer, line);
}

void close_stdin_if_idle(StdinSlot& slot, MessageQueue& steering, const std::function<void()>& before) {
    std::unique_ptr<LineSender> sender;
    {
        std::lock_guard slot_lock(slot.lock);
        if (!steering.empty()) return;
        if (before) before();
        sender = std::move(slot.writer.sender);
    }
    // Dropped with no lock held: the writer thread finishes the lines it has, then closes the pipe.
}

}  // namespace morvellan_server::orchestration::turn::process
