// A fake agent floods its standard error through the collector into a chat log at debug, as in a
// turn, and this prints how far the peak resident size (VmHWM) grew meanwhile: "grew <KiB> KiB
// tail <bytes>". A process of its own, so nothing else a test did counts in the peak.
// Usage: stderr_flood <launch folder> lines|one-line <MiB>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "logging/files/sink.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/turn/process/stderr_tail.h"
#include "system/process/process.h"

namespace {

namespace logging = morvellan_server::logging;
namespace sp = morvellan_server::system::process;

long peak_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: stderr_flood <launch folder> lines|one-line <MiB>\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::string mode = argv[2];
    const std::string bytes = std::to_string(std::stoll(argv[3]) * 1024 * 1024);

    logging::thread_log::ThreadLog chats;
    logging::files::LogSink sink("agents.log", &chats);
    if (!chats.start(folder) || !sink.start(folder)) return 2;
    chats.set_level(logging::LogLevel::Debug);
    sink.set_level(logging::LogLevel::Info);

    sp::Command command;
    command.program = "sh";
    const std::string source = mode == "lines"
                                   ? "yes 'error: the agent could not reach its model, retrying in a moment'"
                                   : "tr '\\0' x < /dev/zero";
    command.args = {"-c", source + " | head -c " + bytes + " >&2"};
    command.stdin_stream = sp::NullStream{};
    command.stdout_stream = sp::NullStream{};
    command.stderr_stream = sp::PipeStream{};
    auto child = sp::spawn(command);
    if (!child) {
        std::cerr << child.error() << "\n";
        return 2;
    }
    logging::files::LogContext context;
    context.chat_id = "flood";
    context.process_id = static_cast<std::uint32_t>(child->pid());
    context.agent_kind = morvellan_server::types::AgentKind::Claude;

    const long before = peak_kib();
    namespace process = morvellan_server::orchestration::turn::process;
    const std::string tail =
        process::collect_stderr(process::WatchedPipe(std::move(child->stderr_pipe()), child->tree()), context, sink);
    if (!child->wait()) return 2;
    chats.flush();
    sink.flush();
    std::cout << "grew " << peak_kib() - before << " KiB tail " << tail.size() << "\n";
    return 0;
}
