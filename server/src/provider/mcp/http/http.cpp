#include "provider/mcp/http/http.h"

#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "logging/thread.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::mcp::http {
namespace {

namespace sh = system::http;

// More than a few idle clients only keep sockets open for a burst that is over.
constexpr std::size_t kMaxIdleClients = 4;

bool visible_ascii(std::string_view text, bool tab_too) {
    for (const char c : text) {
        if ((c < 0x20 || c > 0x7e) && !(tab_too && c == '\t')) return false;
    }
    return true;
}

void keep_session(HttpShare& share, const sh::Reply& reply) {
    std::optional<std::string> id = reply.header("mcp-session-id");
    if (!id || !visible_ascii(*id, true)) return;
    std::lock_guard guard(share.session_lock);
    share.session = std::move(*id);
}

bool holds_session(HttpShare& share) {
    std::lock_guard guard(share.session_lock);
    return share.session.has_value();
}

// The server's own protocol version, once its initialize answer names one the header can carry.
void keep_protocol_version(HttpShare& share, const json::Value& message, const json::Value& answer) {
    if (!message.is_object() || message.value("method", json::Value()) != "initialize") return;
    if (!answer.is_object()) return;
    auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return;
    auto version = result->find("protocolVersion");
    if (version == result->end() || !version->is_string()) return;
    const std::string& text = version->get_ref<const std::string&>();
    if (text.empty() || !visible_ascii(text, false)) return;
    std::lock_guard guard(share.session_lock);
    share.protocol_version = text;
}

std::string error_status_text(int status, sh::Reply& reply) {
    Result<sh::Body> body = reply.read_whole();
    std::string text = body ? std::move(body->bytes) : std::string();
    if (!utf8::is_valid(text)) text = utf8::lossy(text);
    std::string_view trimmed = utf8::trim_space(text);
    trimmed = trimmed.substr(0, utf8::char_offset(trimmed, kErrorBodyChars));
    const std::string hint = status == 401 || status == 403 ? " Check the server's headers." : "";
    return "The MCP server answered " + std::to_string(status) + ": " + std::string(trimmed) + "." + hint;
}

bool is_answer_to(const json::Value& message, std::uint64_t id) {
    if (!message.is_object() || message.contains("method")) return false;
    auto found = message.find("id");
    if (found == message.end()) return false;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
    if (found->is_number_integer()) return found->get<std::int64_t>() >= 0 && found->get<std::uint64_t>() == id;
    return false;
}

bool is_notification(const json::Value& message) {
    return message.is_object() && !message.contains("id") && message.contains("method");
}

// Reads events until the one answering the id; the rest of the stream is left unread.
AnswerItem read_event_stream(HttpShare& share, sh::Reply& reply, std::uint64_t id) {
    std::string data;
    std::optional<json::Value> answer;
    std::optional<std::string> overflow;
    const Status read = reply.read_lines([&](std::string_view line) {
        if (line.starts_with("data:")) {
            const std::string_view part = utf8::trim_space_start(line.substr(5));
            if (data.size() + part.size() > kMaxEventBytes) {
                overflow = "one event's data is over " + std::to_string(kMaxEventBytes >> 20) + " MiB";
                return false;
            }
            data.append(part);
            return true;
        }
        if (!line.empty()) return true;
        if (data.empty()) return true;
        Result<json::Value> message = json::parse(data);
        const std::size_t bytes = data.size();
        data.clear();
        if (!message) return true;
        if (is_notification(*message)) {
            pool::notify_subscribers(*share.subscribers, *message, bytes);
            return true;
        }
        if (is_answer_to(*message, id)) {
            answer = std::move(*message);
            return false;
        }
        return true;
    });
    if (overflow) return fail("The MCP server's reply broke off: " + *overflow);
    if (!read) return fail("The MCP server's reply broke off: " + read.error());
    if (!answer) return fail("The MCP server ended its reply without an answer");
    return std::move(*answer);
}

AnswerItem read_plain_body(sh::Reply& reply) {
    sh::Body body = MV_TRY(reply.read_whole());
    if (!utf8::is_valid(body.bytes)) return fail("The MCP server's reply is not UTF-8 text");
    return MV_TRY_WITH(json::parse(body.bytes),
                       [](Error e) { return fail("The MCP server sent bad JSON: " + e.message); });
}

}  // namespace

AnswerItem exchange_result(const json::Value& message, HttpShare& share, std::uint64_t id, const Until& until) {
    std::unique_ptr<sh::Client> client = take_client(share);
    AnswerItem result = [&]() -> AnswerItem {
        sh::Reply reply = MV_TRY(post(share, *client, message, until));
        const int status = reply.status();
        if (status < 200 || status > 299) {
            // Servers differ in how they say the session is gone: 404 as written, 400 from others.
            const bool session_gone = (status == 404 || status == 400) && holds_session(share);
            if (status == 404 && session_gone) {
                share.alive.store(false);
                return fail("The MCP server ended its session");
            }
            std::string text = error_status_text(status, reply);
            if (session_gone) share.alive.store(false);
            return fail(std::move(text));
        }
        const std::optional<std::string> type = reply.header("content-type");
        if (type && visible_ascii(*type, false) && type->starts_with("text/event-stream"))
            return read_event_stream(share, reply, id);
        return read_plain_body(reply);
    }();
    give_back(share, std::move(client));
    if (result) keep_protocol_version(share, message, *result);
    return result;
}

std::unique_ptr<HttpTransport> connect(std::string url, std::map<std::string, std::string> headers,
                                       std::shared_ptr<pool::NotificationSubscribers> subscribers) {
    auto share = std::make_shared<HttpShare>();
    share->url = std::move(url);
    share->headers = std::move(headers);
    share->subscribers = std::move(subscribers);
    return std::make_unique<HttpTransport>(std::move(share));
}

Result<sh::Reply> post(HttpShare& share, sh::Client& client, const json::Value& message, const Until& until) {
    sh::Request request{.method = "POST", .url = share.url, .body = json::write_text(message)};
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    {
        std::lock_guard guard(share.session_lock);
        request.headers.push_back({"MCP-Protocol-Version", share.protocol_version});
        if (share.session) request.headers.push_back({"Mcp-Session-Id", *share.session});
    }
    for (const auto& [name, value] : share.headers) request.headers.push_back({name, value});
    request.connect_limit = std::chrono::seconds(30);
    request.whole_limit = kWholeLimit;
    if (until.deadline != std::chrono::steady_clock::time_point::max()) request.deadline = until.deadline;
    request.stop_when = until.cancelled;
    // A data line holds at most one event's data and its field name.
    request.line_cap = kMaxEventBytes + 64;
    request.max_redirects = 0;
    Result<sh::Reply> reply = client.open(std::move(request));
    if (!reply) {
        // A caller that gave up says nothing about the server.
        const bool gave_up =
            std::chrono::steady_clock::now() >= until.deadline || (until.cancelled && until.cancelled());
        if (!gave_up) share.alive.store(false);
        return fail("Could not reach " + sh::shown_url(share.url) + ": " + reply.error());
    }
    keep_session(share, *reply);
    return reply;
}

std::unique_ptr<sh::Client> take_client(HttpShare& share) {
    {
        std::lock_guard guard(share.clients_lock);
        if (!share.idle_clients.empty()) {
            std::unique_ptr<sh::Client> client = std::move(share.idle_clients.back());
            share.idle_clients.pop_back();
            return client;
        }
    }
    return std::make_unique<sh::Client>();
}

void give_back(HttpShare& share, std::unique_ptr<sh::Client> client) {
    std::lock_guard guard(share.clients_lock);
    if (share.idle_clients.size() < kMaxIdleClients) share.idle_clients.push_back(std::move(client));
}

void exchange(const std::shared_ptr<Answer>& answer, const json::Value& message, HttpShare& share, std::uint64_t id) {
    // A caller that gave up has closed the channel; the result is then dropped.
    answer->send(exchange_result(message, share, id));
}

void post_notification(HttpShare& share, const json::Value& message) {
    std::unique_ptr<sh::Client> client = take_client(share);
    { Result<sh::Reply> reply = post(share, *client, message); }
    give_back(share, std::move(client));
}

Result<std::shared_ptr<Answer>> send_request(std::shared_ptr<HttpShare> share, std::uint64_t id,
                                             const json::Value& request) {
    auto answer = std::make_shared<Answer>();
    MV_TRY(logging::start_thread("mcp-http", kLogTarget, [answer, message = request, share = std::move(share), id] {
        exchange(answer, message, *share, id);
    })).detach();
    return answer;
}

Result<std::shared_ptr<Answer>> HttpTransport::send_request(std::uint64_t id, const json::Value& request) {
    return http::send_request(share_, id, request);
}

pool::CallEnd HttpTransport::call(std::uint64_t id, const json::Value& request,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& cancelled, std::optional<AnswerItem>& out) {
    bool stopped = false;
    Until until{deadline, [&] { return stopped = stopped || (cancelled && cancelled()); }};
    AnswerItem result = exchange_result(request, *share_, id, until);
    if (!result) {
        if (stopped) return pool::CallEnd::Cancelled;
        if (std::chrono::steady_clock::now() >= deadline) return pool::CallEnd::TimedOut;
    }
    out.emplace(std::move(result));
    return pool::CallEnd::Answered;
}

void HttpTransport::send_notification(const json::Value& message) { post_notification(*share_, message); }

void HttpTransport::cancel(std::uint64_t, const json::Value& notice) {
    Result<std::thread> started = logging::start_thread(
        "mcp-http-cancel", kLogTarget, [share = share_, notice] { post_notification(*share, notice); });
    if (started) started->detach();
}

}  // namespace morvellan_server::provider::mcp::http
