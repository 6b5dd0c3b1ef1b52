#include "provider/mcp/relay/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "logging/thread.h"
#include "provider/mcp/pool/entry.h"
#include "provider/mcp/pool/pool.h"
#include "provider/mcp/relay/own_server.h"
#include "provider/mcp/stdio/stdio.h"
#include "system/fs/atomic_write.h"
#include "system/os_error.h"
#include "system/uuid.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::relay {
namespace {

using system::process::Fd;
using Clock = std::chrono::steady_clock;

struct Shared {
    std::mutex lock;
    RelayLimits limits;
    std::atomic<std::uint64_t> accept_failures{0};
    // The connections waiting for their first line, oldest first by accept number, with their
    // sockets: an entry stays only while its thread has not let it go, so its socket is still open.
    std::mutex waiting_lock;
    std::map<std::uint64_t, int> waiting;
    std::uint64_t accepted = 0;
    std::uint64_t pushed_out = 0;
    // The own server's connections by chat; `chat_left` tells when one is let go.
    std::mutex chats_lock;
    std::condition_variable chat_left;
    std::multimap<std::string, std::weak_ptr<LineWriter>, std::less<>> chats;
};

// Never destroyed: connection threads outlive main.
Shared& shared() {
    static auto* const value = new Shared;
    return *value;
}

// Every byte compared, whatever the first difference, so the time taken tells nothing.
bool same_token(std::string_view given, std::string_view token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]);
    return diff == 0;
}

const json::Value* member(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::string string_or_empty(const json::Value* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Servers' notifications always have a method. A message without one on a connection's channel is
// a finished request's reply, which the notification thread writes after the server's notifications
// that came before the answer (its progress among them), and then forgets the rewritten token.
constexpr std::string_view kReply = "reply";
constexpr std::string_view kForgetToken = "forgetToken";

// Bytes wait to be read on the socket (an end that waits is none).
bool has_sent(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// A "waiting for the first line" place, given back once the line is in (or the connection ends),
// always before its socket is closed.
class WaitingSlot {
public:
    WaitingSlot() = default;
    WaitingSlot(WaitingSlot&& other) noexcept : number_(std::exchange(other.number_, std::nullopt)) {}
    WaitingSlot& operator=(WaitingSlot&&) = delete;
    ~WaitingSlot() { release(); }

    // Takes a place for the socket; when the pool is full, the oldest waiting connection that has
    // sent nothing yet (else the oldest) is shut down, and its thread sees the end and closes it.
    // One that has sent bytes is a helper whose thread has not read its line yet, as happens
    // under load while a flood keeps the accepts coming.
    static WaitingSlot take(int fd, int limit) {
        Shared& state = shared();
        WaitingSlot slot;
        std::lock_guard guard(state.waiting_lock);
        while (!state.waiting.empty() && std::ssize(state.waiting) >= limit) {
            auto pushed = state.waiting.begin();
            for (auto at = pushed; at != state.waiting.end(); ++at) {
                if (!has_sent(at->second)) {
                    pushed = at;
                    break;
                }
            }
            ::shutdown(pushed->second, SHUT_RDWR);
            state.waiting.erase(pushed);
            ++state.pushed_out;
        }
        slot.number_ = state.accepted++;
        state.waiting.emplace(*slot.number_, fd);
        return slot;
    }

    void release() {
        if (!number_) return;
        Shared& state = shared();
        std::lock_guard guard(state.waiting_lock);
        state.waiting.erase(*std::exchange(number_, std::nullopt));
    }

private:
    std::optional<std::uint64_t> number_;
};

bool resource_shortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The socket has hung up: the client closed it or shut its sending side.
bool hung_up(int fd) {
    pollfd one{fd, POLLRDHUP, 0};
    return ::poll(&one, 1, 0) > 0 && (one.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

json::Value reply_of(const json::Value& id, Result<json::Value> answer) {
    if (answer) return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(*answer)}};
    return {{"error", {{"code", -32603}, {"message", answer.error()}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Result<json::Value> pool_answer(const RelayedRequest& request, const CancelCheck& cancelled) {
    std::shared_ptr<pool::PoolEntry> entry;
    {
        // Only the look-up is under the pool lock: starts and requests of other servers go on.
        pool::PoolGuard guard = pool::lock_pool();
        auto found = guard.map.find(request.server);
        if (found != guard.map.end()) entry = found->second;
    }
    if (!entry) return fail(std::string(kNotRunning) + request.server);
    if (request.method == "tools/call") {
        const std::optional<RelayCallCheck> check = call_check();
        if (check && (*check)(request.server, string_or_empty(member(request.params, "name"))))
            return fail(std::string(kRefusedByRule));
    }
    const std::shared_ptr<pool::McpClient> client = MV_TRY(pool::client_for(*entry));
    if (request.method == "ping") return json::Value::object();
    if (request.method == "initialize") return client->initialize_result;
    return pool::request(*client, request.method, request.params, kRelayedCallLimit, cancelled);
}

bool start_or_drop(const char* name, std::function<void()> body) {
    Result<std::thread> started = logging::start_thread(name, kLogTarget, std::move(body));
    if (!started) {
        MV_LOG_WARN(kLogTarget, std::string("Could not start a relay thread: ") + started.error());
        return false;
    }
    started->detach();
    return true;
}

// A chat connection's place in `chats` for as long as the connection is served.
class ChatEntry {
public:
    ChatEntry(const std::optional<std::string>& chat, const std::shared_ptr<LineWriter>& writer) {
        if (!chat) return;
        std::lock_guard guard(shared().chats_lock);
        at_ = shared().chats.emplace(*chat, writer);
    }
    ChatEntry(const ChatEntry&) = delete;
    ChatEntry& operator=(const ChatEntry&) = delete;
    ~ChatEntry() {
        if (!at_) return;
        {
            std::lock_guard guard(shared().chats_lock);
            shared().chats.erase(*at_);
        }
        shared().chat_left.notify_all();
    }

private:
    std::optional<std::multimap<std::string, std::weak_ptr<LineWriter>, std::less<>>::iterator> at_;
};

void serve_mcp(Fd socket, LineReader& reader, const json::Value& first) {
    const std::string server = string_or_empty(member(first, "server"));
    std::optional<std::string> thread;
    if (const json::Value* value = member(first, "thread"); value && value->is_string())
        thread = value->get<std::string>();
    auto writer = std::make_shared<LineWriter>(std::move(socket));
    ChatEntry chat_entry(thread, writer);
    auto in_flight = std::make_shared<InFlightRequests>();
    auto tokens = std::make_shared<ProgressTokenMap>();
    std::shared_ptr<pool::NotificationChannel> notifications;
    std::shared_ptr<pool::NotificationSubscribers> subscribers;
    {
        pool::PoolGuard guard = pool::lock_pool();
        auto found = guard.map.find(server);
        if (found != guard.map.end() && !thread) {
            // A client that stops reading is cut off; the CLI's proxy connects again.
            notifications = std::make_shared<pool::NotificationChannel>(
                pool::kReceiverBytes, [weak = std::weak_ptr<LineWriter>(writer)] {
                    if (const std::shared_ptr<LineWriter> held = weak.lock()) held->shut_down();
                });
            subscribers = found->second->subscribers;
            pool::subscribe(*subscribers, notifications);
        }
    }
    if (notifications && !start_or_drop("relay-notify", [notifications, tokens, writer] {
            forward_notifications(notifications, tokens, writer);
        })) {
        pool::unsubscribe(*subscribers, notifications);
        notifications->close();
        notifications.reset();
    }
    std::string line;
    while (reader.next(line, stdio::kMaxLineBytes) == LineReader::Got::Line) {
        if (!utf8::is_valid(line)) break;
        Result<json::Value> parsed = json::parse(line);
        if (!parsed || !parsed->is_object()) continue;
        json::Value& message = *parsed;
        if (auto id = message.find("id"); id != message.end()) {
            bool full = false;
            {
                std::lock_guard guard(in_flight->lock);
                full = in_flight->flags.size() >= kRequestsInFlight;
            }
            if (full) {
                json::Value handed = {{std::string(kReply), reply_of(*id, fail(std::string(kTooManyRequests)))}};
                if (!notifications || !notifications->send(handed, 0))
                    (void)writer->write_line(json::write_text(handed[std::string(kReply)]));
                continue;
            }
            RelayedRequest request;
            request.method = string_or_empty(member(message, "method"));
            request.server = server;
            request.thread = thread;
            if (auto params = message.find("params"); params != message.end()) request.params = std::move(*params);
            request.id = std::move(*id);
            if (request.params.is_object()) {
                if (auto meta = request.params.find("_meta"); meta != request.params.end() && meta->is_object()) {
                    if (auto token = meta->find("progressToken"); token != meta->end() && !token->is_null()) {
                        json::Value fresh = "morvellan-" + new_hex_uuid();
                        {
                            std::lock_guard guard(tokens->lock);
                            tokens->tokens.insert_or_assign(json::write_text(fresh), *token);
                        }
                        *token = fresh;
                        request.rewritten_token = std::move(fresh);
                    }
                }
            }
            {
                std::lock_guard guard(in_flight->lock);
                in_flight->flags.emplace(json::write_text(request.id), request.cancelled);
            }
            request.in_flight = in_flight;
            request.progress_tokens = tokens;
            request.writer = writer;
            request.notifications = notifications;
            auto cancelled = request.cancelled;
            Result<std::thread> started = logging::start_thread(
                "relay-request", kLogTarget,
                [request = std::move(request)]() mutable { run_relayed_request(std::move(request)); });
            if (started) {
                started->detach();
            } else {
                MV_LOG_WARN(kLogTarget, "Could not start a relayed request: " + started.error());
                cancelled->store(true);
            }
        } else if (string_or_empty(member(message, "method")) == "notifications/cancelled") {
            json::Value request_id;
            if (const json::Value* params = member(message, "params")) {
                if (const json::Value* value = member(*params, "requestId")) request_id = *value;
            }
            std::lock_guard guard(in_flight->lock);
            auto [first, last] = in_flight->flags.equal_range(json::write_text(request_id));
            if (first != last) std::prev(last)->second->store(true);
        }
    }
    {
        std::lock_guard guard(in_flight->lock);
        for (auto& [id, flag] : in_flight->flags) flag->store(true);
    }
    // The notification thread ends with the connection, so it does not hold the socket open for a
    // client that has gone, and the server's next notifications are not kept for it.
    if (notifications) {
        pool::unsubscribe(*subscribers, notifications);
        notifications->close();
    }
}

void serve(Fd socket, const std::string& token, WaitingSlot waiting) {
    // A local, so the place goes before the socket closes on every path.
    WaitingSlot slot = std::move(waiting);
    const Fd read_handle(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!read_handle) return;
    LineReader reader(read_handle.get());
    const RelayLimits limits = relay_limits();
    std::string line;
    const LineReader::Got got = reader.next(line, limits.first_line_bytes, Clock::now() + limits.first_line_time);
    slot.release();
    if (got != LineReader::Got::Line) return;
    if (!utf8::is_valid(line)) return;
    Result<json::Value> first = json::parse(line);
    if (!first) return;
    const json::Value* given = member(*first, "token");
    if (!given || !given->is_string() || !same_token(given->get_ref<const std::string&>(), token)) return;
    if (const json::Value* hook = member(*first, "hook"); hook && !hook->is_null()) {
        const int fd = socket.get();
        const json::Value reply = hook_reply(hook_request_handler(), json::Value{{"deny", std::string(kStillStarting)}},
                                             *first, [fd] { return hung_up(fd); });
        LineWriter writer(std::move(socket));
        (void)writer.write_line(json::write_text(reply));
        return;
    }
    serve_mcp(std::move(socket), reader, *first);
}

}  // namespace

void end_chat_connections(std::string_view chat) {
    Shared& state = shared();
    std::vector<std::shared_ptr<LineWriter>> writers;
    {
        std::lock_guard guard(state.chats_lock);
        auto [first, last] = state.chats.equal_range(chat);
        for (auto at = first; at != last; ++at)
            if (auto writer = at->second.lock()) writers.push_back(std::move(writer));
    }
    for (const auto& writer : writers) writer->end_writes();
    // The connection is let go once the proxy's end reaches its reader, that is once it exited.
    std::unique_lock guard(state.chats_lock);
    const bool gone = state.chat_left.wait_for(guard, std::chrono::seconds(1), [&] {
        auto [first, last] = state.chats.equal_range(chat);
        return std::none_of(first, last, [&](const auto& entry) {
            return std::any_of(writers.begin(), writers.end(), [&](const auto& writer) {
                return !entry.second.owner_before(writer) && !writer.owner_before(entry.second);
            });
        });
    });
    guard.unlock();
    // A proxy that does not end on its own is cut off both ways.
    if (!gone)
        for (const auto& writer : writers) writer->shut_down();
}

RelayLimits relay_limits() {
    std::lock_guard guard(shared().lock);
    return shared().limits;
}

void set_relay_limits(RelayLimits limits) {
    std::lock_guard guard(shared().lock);
    shared().limits = limits;
}

RelayCounts relay_counts() {
    Shared& state = shared();
    std::lock_guard guard(state.waiting_lock);
    return {state.accept_failures.load(), static_cast<int>(state.waiting.size()), state.pushed_out};
}

std::string new_hex_uuid() {
    std::string text = system::new_uuid();
    std::erase(text, '-');
    return text;
}

json::Value hook_reply(const std::optional<HookRequestHandler>& handler, json::Value default_reply,
                       const json::Value& request, const CancelCheck& cancelled) {
    if (!handler) return default_reply;
    const json::Value* hook = member(request, "hook");
    return (*handler)(hook ? *hook : json::Value(), cancelled);
}

void serve_connection(Fd socket, std::string token) { serve(std::move(socket), token, WaitingSlot()); }

void run_relayed_request(RelayedRequest request) {
    const auto flag = request.cancelled;
    const CancelCheck cancelled = [flag] { return flag->load(); };
    Result<json::Value> answer = request.thread
                                     ? own_server_answer(*request.thread, request.method, request.params, cancelled)
                                     : pool_answer(request, cancelled);
    {
        // Only this request's own entry goes: another one under the same id stays cancellable.
        std::lock_guard guard(request.in_flight->lock);
        auto [first, last] = request.in_flight->flags.equal_range(json::write_text(request.id));
        for (auto it = first; it != last; ++it) {
            if (it->second == flag) {
                request.in_flight->flags.erase(it);
                break;
            }
        }
    }
    json::Value reply = reply_of(request.id, std::move(answer));
    const std::optional<std::string> key =
        request.rewritten_token ? std::optional(json::write_text(*request.rewritten_token)) : std::nullopt;
    json::Value handed = {{std::string(kReply), std::move(reply)}};
    if (key) handed[std::string(kForgetToken)] = *key;
    if (request.notifications && request.notifications->send(handed, 0)) return;
    if (key) {
        std::lock_guard guard(request.progress_tokens->lock);
        request.progress_tokens->tokens.erase(*key);
    }
    (void)request.writer->write_line(json::write_text(handed[std::string(kReply)]));
}

// One message's line for the client, or nothing for what it does not get.
void add_client_line(json::Value& message, ProgressTokenMap& tokens, std::string& out) {
    if (!member(message, "method")) {
        if (const json::Value* forget = member(message, kForgetToken)) {
            std::lock_guard guard(tokens.lock);
            tokens.tokens.erase(string_or_empty(forget));
        }
        if (const json::Value* reply = member(message, kReply)) {
            out += json::write_text(*reply);
            out += '\n';
        }
        return;
    }
    if (string_or_empty(member(message, "method")) == "notifications/progress") {
        json::Value* params = message.is_object() && message.contains("params") ? &message["params"] : nullptr;
        const json::Value* token = params ? member(*params, "progressToken") : nullptr;
        const std::string key = json::write_text(token ? *token : json::Value());
        std::optional<json::Value> original;
        {
            std::lock_guard guard(tokens.lock);
            if (auto found = tokens.tokens.find(key); found != tokens.tokens.end()) original = found->second;
        }
        if (!original) return;
        (*params)["progressToken"] = std::move(*original);
    }
    out += json::write_text(message);
    out += '\n';
}

// Whatever has come in since the last write goes out in one: a write per line would let a
// server's flood outrun the relay itself, and a client that reads at once would be cut off.
void forward_notifications(std::shared_ptr<pool::NotificationChannel> channel, std::shared_ptr<ProgressTokenMap> tokens,
                           std::shared_ptr<LineWriter> writer) {
    json::Value first;
    std::deque<json::Value> batch;
    std::string text;
    while (channel->receive(first)) {
        batch.push_back(std::move(first));
        channel->try_receive_all(batch);
        text.clear();
        for (json::Value& message : batch) add_client_line(message, *tokens, text);
        batch.clear();
        if (!text.empty() && !writer->write_lines(text)) break;
    }
    channel->discard();
}

std::string run_relay() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return system::os_error_text(errno);
    const Fd listen_fd(listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0)
        return system::os_error_text(errno);
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return system::os_error_text(errno);
    const RelayInfo info{ntohs(address.sin_port), new_hex_uuid()};
    if (!relay_info()) set_relay_info(info);
    if (Status written =
            system::fs::write_file_atomic(relay_file_path(), relay_file_text(info), system::fs::FileMode::OwnerOnly)) {
        set_relay_running();
    } else {
        // Hooks find the relay through their environment, so it keeps serving them.
        MV_LOG_WARN(kWarnTarget, "MCP relay for the CLIs did not start: " + written.error());
    }
    Shared& state = shared();
    for (;;) {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            state.accept_failures.fetch_add(1);
            if (resource_shortage(error)) std::this_thread::sleep_for(relay_limits().accept_pause);
            continue;
        }
        Fd socket(accepted);
        WaitingSlot slot = WaitingSlot::take(socket.get(), relay_limits().waiting_connections);
        // The connection's thread gives the waiting place back; the pair drops the place before
        // the socket when the thread does not start.
        auto handed = std::make_shared<std::pair<Fd, WaitingSlot>>(std::move(socket), std::move(slot));
        Result<std::thread> started = logging::start_thread("relay-conn", kLogTarget, [handed, token = info.token] {
            serve(std::move(handed->first), token, std::move(handed->second));
        });
        if (started) started->detach();
    }
}

void spawn_relay() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)start_or_drop("mcp-relay", [] {
            const std::string error = run_relay();
            MV_LOG_WARN(kWarnTarget, "MCP relay for the CLIs did not start: " + error);
        });
    });
}

}  // namespace morvellan_server::provider::mcp::relay
