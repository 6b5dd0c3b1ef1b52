#include "provider/mcp/stdio/stdio.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "logging/thread.h"
#include "provider/probe/locator.h"
#include "system/line_reader.h"
#include "system/process/fd.h"
#include "system/scope/cgroup.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::stdio {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::provider::mcp::stdio";
using Got = system::LineReader::Got;

// How long a start error waits for the keeper to take in a standard error that keeps coming.
constexpr std::chrono::milliseconds kCatchUp{250};

// The next line; one longer than kMaxLineBytes is skipped up to its line feed, with one warning.
Got next_line(system::LineReader& reader, std::string& line) {
    Got got = reader.next(line, kMaxLineBytes);
    while (got == Got::TooLong) {
        logging::warn(kLogTarget, "skipped a line of an MCP server's output longer than " +
                                      std::to_string(kMaxLineBytes >> 20) + " MiB");
        std::string().swap(line);
        // The rest of it a buffer at a time, so the skip holds no more than that.
        do got = reader.next(line, system::LineReader::kBuffer);
        while (got == Got::TooLong);
        if (got != Got::Line) return got;
        got = reader.next(line, kMaxLineBytes);
    }
    return got;
}

json::Value reply_to(const json::Value& request) {
    json::Value reply = json::Value::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = request["id"];
    const json::Value& method = request["method"];
    if (method.is_string() && method.get_ref<const std::string&>() == "ping") {
        reply["result"] = json::Value::object();
    } else {
        reply["error"] = json::Value{{"code", -32601}, {"message", "Not supported"}};
    }
    return reply;
}

// Answers the server's request, hands a response to its waiter or a notification to the
// subscribers; anything else is dropped.
void route_line(std::string_view line, StdinPipe& stdin_pipe, PendingRequests& pending,
                pool::NotificationSubscribers* subscribers) {
    Result<json::Value> parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return;
    json::Value& message = *parsed;
    const bool has_id = message.contains("id");
    const bool has_method = message.contains("method");
    if (has_id && has_method) {
        (void)write_message(stdin_pipe, reply_to(message));
    } else if (has_id) {
        const json::Value& id = message["id"];
        const bool usable = id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0);
        if (!usable) return;
        if (std::shared_ptr<Answer> waiter = pending.take(id.get<std::uint64_t>())) waiter->send(std::move(message));
    } else if (has_method && subscribers != nullptr) {
        pool::notify_subscribers(*subscribers, message, line.size());
    }
}

}  // namespace

void PendingRequests::add(std::uint64_t id, std::shared_ptr<Answer> answer) {
    std::shared_ptr<Answer> earlier;
    {
        std::lock_guard guard(lock);
        auto [it, inserted] = waiters.try_emplace(id, answer);
        if (!inserted) earlier = std::exchange(it->second, std::move(answer));
    }
    if (earlier) earlier->close();
}

std::shared_ptr<Answer> PendingRequests::take(std::uint64_t id) {
    std::lock_guard guard(lock);
    auto it = waiters.find(id);
    if (it == waiters.end()) return nullptr;
    std::shared_ptr<Answer> answer = std::move(it->second);
    waiters.erase(it);
    return answer;
}

void PendingRequests::remove(std::uint64_t id) {
    if (std::shared_ptr<Answer> answer = take(id)) answer->close();
}

void PendingRequests::close_all() {
    std::unordered_map<std::uint64_t, std::shared_ptr<Answer>> gone;
    {
        std::lock_guard guard(lock);
        gone.swap(waiters);
        ended_ = true;
    }
    for (auto& [id, answer] : gone) answer->close();
}

bool PendingRequests::output_ended() {
    std::lock_guard guard(lock);
    return ended_;
}

StdioTransport::StdioTransport(std::shared_ptr<StdinPipe> stdin_pipe, std::shared_ptr<PendingRequests> pending,
                               std::shared_ptr<StderrTail> tail, system::process::Child child)
    : stdin_(std::move(stdin_pipe)), pending_(std::move(pending)), tail_(std::move(tail)), child_(std::move(child)) {}

StdioTransport::~StdioTransport() {
    std::lock_guard guard(child_lock_);
    // The whole tree, so no grandchild keeps the output pipes (and their readers) open.
    child_.kill_tree(SIGKILL);
    (void)child_.wait();
}

Result<std::unique_ptr<StdioTransport>> spawn_server(const std::string& command, const std::vector<std::string>& args,
                                                     const std::map<std::string, std::string>& env,
                                                     std::shared_ptr<pool::NotificationSubscribers> subscribers) {
    system::process::Command run = probe::program_command(utf8::trim_space(command));
    for (const std::string& arg : args) run.arg(arg);
    for (const auto& [name, value] : env) run.set_env(name, value);
    run.stdin_stream = system::process::PipeStream{};
    run.stdout_stream = system::process::PipeStream{};
    run.stderr_stream = system::process::PipeStream{};
    auto child = MV_TRY_WITH(system::scope::spawn_supervised(run),
                             [&](Error e) { return fail("Could not start " + command + ": " + e.message); });
    if (!child.stdin_pipe()) return fail("No stdin");
    if (!child.stdout_pipe()) return fail("No stdout");
    if (!child.stderr_pipe()) return fail("No stderr");

    auto stdin_pipe = std::make_shared<StdinPipe>();
    stdin_pipe->fd = std::move(child.stdin_pipe());
    auto pending = std::make_shared<PendingRequests>();
    auto tail = std::make_shared<StderrTail>(kStderrTailBytes);
    logging::spawn_detached("mcp-stderr", kLogTarget,
                            [tail, pipe = std::make_shared<system::process::Fd>(std::move(child.stderr_pipe()))] {
                                tail->keep(std::move(*pipe));
                            });
    logging::spawn_detached(
        "mcp-stdout", kLogTarget,
        [output = std::make_shared<system::process::Fd>(std::move(child.stdout_pipe())), stdin_pipe, pending,
         subscribers = std::move(subscribers)] { read_stdout(std::move(*output), stdin_pipe, pending, subscribers); });
    return std::make_unique<StdioTransport>(std::move(stdin_pipe), std::move(pending), std::move(tail),
                                            std::move(child));
}

Status write_message(StdinPipe& stdin_pipe, const json::Value& message) {
    std::string line = json::write_text(message);
    line.push_back('\n');
    std::lock_guard guard(stdin_pipe.lock);
    MV_TRY_WITH(system::process::write_all(stdin_pipe.fd, line),
                [](Error e) { return fail("The MCP server closed: " + e.message); });
    return {};
}

Result<std::shared_ptr<Answer>> send_request(StdioTransport& transport, std::uint64_t id, const json::Value& request) {
    auto answer = std::make_shared<Answer>();
    // Registered before the line goes out, so the answer always finds its waiter.
    transport.pending().add(id, answer);
    MV_TRY_WITH(write_message(transport.stdin_pipe(), request), [&](Error e) {
        transport.pending().remove(id);
        return e;
    });
    return answer;
}

Result<std::shared_ptr<Answer>> StdioTransport::send_request(std::uint64_t id, const json::Value& request) {
    return stdio::send_request(*this, id, request);
}

void StdioTransport::send_notification(const json::Value& message) { (void)write_message(*stdin_, message); }

void StdioTransport::cancel(std::uint64_t id, const json::Value& notice) {
    pending_->remove(id);
    (void)write_message(*stdin_, notice);
}

bool StdioTransport::usable() { return is_running(*this); }

bool StdioTransport::can_answer() { return !pending_->output_ended() && is_running(*this); }

std::string StdioTransport::start_error_detail() {
    // The server may have written its standard error just before its answer.
    (void)tail_->wait_caught_up(kCatchUp);
    return std::string(utf8::trim_space(tail_->text()));
}

bool is_running(StdioTransport& transport) {
    std::lock_guard guard(transport.child_lock_);
    Result<std::optional<system::process::ExitStatus>> status = transport.child_.try_wait();
    return status && !status->has_value();
}

void read_stdout(system::process::Fd output, std::shared_ptr<StdinPipe> stdin_pipe,
                 std::shared_ptr<PendingRequests> pending, std::shared_ptr<pool::NotificationSubscribers> subscribers) {
    system::LineReader reader(output.get());
    std::string line;
    // A line that is not UTF-8 ends the output as its end does.
    while (next_line(reader, line) == Got::Line && utf8::is_valid(line)) {
        route_line(line, *stdin_pipe, *pending, subscribers.get());
    }
    output.reset();
    pending->close_all();
}

}  // namespace morvellan_server::provider::mcp::stdio
