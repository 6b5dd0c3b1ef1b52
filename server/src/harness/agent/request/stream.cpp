#include "harness/agent/request/stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <variant>

#include "harness/agent/request/body.h"
#include "harness/agent/request/error_message/error_message.h"
#include "harness/agent/request/internal/attempt.h"
#include "harness/agent/request/limits.h"
#include "harness/agent/request/retry_after.h"
#include "harness/agent/request/usage.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "json/lenient.h"
#include "logging/thread.h"
#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::agent::request {
namespace {

namespace http = system::http;
using system::channel::Received;

// A failure the next attempt may mend, with the wait the answer asked for.
struct Retry {
    std::string message;
    std::optional<std::uint64_t> wait;
};

using AttemptEnd = std::variant<ModelReply, RequestError, Retry>;

bool holds_image_part(const std::vector<json::Value>& conversation) {
    for (const json::Value& message : conversation) {
        const json::Value& content = json::lenient::member_or_null(message, "content");
        if (!content.is_array()) continue;
        for (const json::Value& part : content) {
            const std::string* type = json::lenient::text(part, "type");
            if (type != nullptr && *type == "image_url") return true;
        }
    }
    return false;
}

// Tabs and visible ASCII only; anything else counts as no header.
bool plain_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
    while (text.ends_with('0')) text.pop_back();
    return text;
}

bool retryable_status(int status) {
    switch (status) {
        case 408:
        case 409:
        case 425:
        case 429:
        case 500:
        case 502:
        case 503:
        case 504:
        case 529: return true;
        default: return false;
    }
}

AttemptEnd answer_with_status(http::Reply& reply, bool has_images, const Limits& limits) {
    const int status = reply.status();
    std::optional<std::uint64_t> wait;
    if (const auto header = reply.header("retry-after"); header && plain_header_value(*header)) {
        if (const auto seconds = retry_after_seconds(*header)) wait = std::min(*seconds, limits.retry_after_cap);
    }
    Result<http::Body> body = reply.read_whole();
    const std::string text = body ? std::move(body->bytes) : std::string();
    Result<json::Value> parsed = json::parse(text);
    const json::Value value = parsed ? std::move(*parsed) : json::Value();
    std::string message = error_message(static_cast<std::uint16_t>(status), value, text);

    if (status == 413) return RequestError{RequestErrorKind::ContextOverflow, std::move(message)};
    if (status == 400 || status == 415 || status == 422) {
        const std::string lower = internal::lower_for_matching(text);
        if (internal::speaks_of_overflow(lower))
            return RequestError{RequestErrorKind::ContextOverflow, std::move(message)};
        if (has_images && (lower.find("image") != std::string::npos || lower.find("multimodal") != std::string::npos))
            return RequestError{RequestErrorKind::ImagesRefused, std::move(message)};
    }
    if (retryable_status(status)) return Retry{std::move(message), wait};
    return RequestError{RequestErrorKind::Failed, std::move(message)};
}

// Ends the attempt's reader however the attempt ends: a reader waiting to send is woken by the
// close, one waiting on the network by the stop flag.
class ReaderThread {
public:
    ReaderThread(http::Reply reply, StreamChannel& channel, std::atomic<bool>& stop) : channel_(channel), stop_(stop) {
        auto held = std::make_shared<http::Reply>(std::move(reply));
        thread_ = logging::spawn_joinable("chat-stream", kLogTarget,
                                          [held, &channel] { read_response_lines(std::move(*held), channel); });
    }
    ~ReaderThread() {
        stop_.store(true);
        channel_.close();
        thread_.join();
    }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

private:
    StreamChannel& channel_;
    std::atomic<bool>& stop_;
    std::thread thread_;
};

AttemptEnd stream_failure(std::string message, const internal::Attempt& attempt, bool quiet) {
    if (internal::speaks_of_overflow(message))
        return RequestError{RequestErrorKind::ContextOverflow, std::move(message)};
    if (!quiet && (!attempt.content.empty() || !attempt.reasoning.empty()))
        return RequestError{RequestErrorKind::Failed, std::move(message)};
    return Retry{std::move(message), std::nullopt};
}

AttemptEnd read_stream(http::Reply reply, std::atomic<bool>& stop, const turn::AgentTurn& turn, unsigned attempt_number,
                       const Limits& limits) {
    const std::string& provider = turn.request.provider;
    StreamChannel channel(limits.read_ahead);
    internal::Attempt attempt;
    {
        ReaderThread reader(std::move(reply), channel, stop);
        for (;;) {
            StreamItem item;
            const Received got = channel.receive_until(item, std::chrono::steady_clock::now() + limits.idle);
            if (got == Received::Closed) break;
            if (got == Received::TimedOut)
                return stream_failure(provider + " stopped sending its reply for " + seconds_text(limits.idle) +
                                          " s, so the turn was stopped",
                                      attempt, turn.quiet);
            if (item.failed)
                return stream_failure("The reply from " + provider + " broke off: " + item.text, attempt, turn.quiet);
            bool done = false;
            system::Lines lines(item.text);
            for (std::string_view line; !done && lines.next(line);) {
                Result<internal::LineEnd> taken = internal::take_line(attempt, line, provider, turn.quiet);
                if (!taken) return stream_failure(std::move(taken).take_error().message, attempt, turn.quiet);
                done = *taken == internal::LineEnd::Done;
            }
            if (done) break;
        }
    }
    ModelReply reply_out;
    if (attempt.usage) reply_out.usage_total = report_usage(*attempt.usage);
    reply_out.tool_calls = finish_tool_calls(attempt.calls.take());
    reply_out.content = std::move(attempt.content);
    reply_out.reasoning = std::move(attempt.reasoning);
    reply_out.reasoning_content_key = attempt.reasoning_content_key;
    reply_out.cut_off = attempt.cut_off;
    if (utf8::trim_space(reply_out.content).empty() && reply_out.reasoning.empty() && reply_out.tool_calls.empty() &&
        attempt_number < kMaxAttempts)
        return Retry{provider + " sent an empty reply", std::nullopt};
    return reply_out;
}

AttemptEnd run_attempt(turn::AgentTurn& turn, const ChatRequest& chat, bool has_images, unsigned attempt_number,
                       const Limits& limits) {
    std::atomic<bool> stop{false};
    http::Request request = limited_request(limits.client);
    request.method = "POST";
    request.url = chat.url;
    request.headers = chat.headers;
    request.body = chat.body;
    request.idle_limit = limits.stream_backstop;
    request.body_cap = limits.body_cap;
    request.over_cap = http::OverCap::Cut;
    request.line_cap = limits.line_cap;
    request.stop = &stop;
    Result<http::Reply> opened = turn.client.open(std::move(request));
    if (!opened) return Retry{"Could not reach " + turn.request.provider + ": " + opened.error(), std::nullopt};
    http::Reply reply = std::move(*opened);
    if (reply.status() / 100 != 2) return answer_with_status(reply, has_images, limits);
    return read_stream(std::move(reply), stop, turn, attempt_number, limits);
}

std::chrono::milliseconds retry_wait(unsigned attempt_number, std::optional<std::uint64_t> asked,
                                     const Limits& limits) {
    static thread_local std::mt19937 random{std::random_device{}()};
    const std::uint64_t seconds =
        asked ? *asked : std::min<std::uint64_t>(std::uint64_t{1} << attempt_number, limits.backoff_cap);
    const auto jitter = std::uniform_int_distribution<int>(0, 999)(random);
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000 + jitter);
}

}  // namespace

void read_response_lines(http::Reply reply, StreamChannel& channel) {
    struct CloseAtEnd {
        StreamChannel& channel;
        ~CloseAtEnd() { channel.close(); }
    } close_at_end{channel};
    std::optional<std::string> broke;
    StreamItem batch;
    const auto hand_on = [&] { return batch.text.empty() || channel.send(std::exchange(batch, StreamItem{})); };
    const Status read = reply.read_lines(
        [&](std::string_view line) {
            if (!utf8::is_valid(line)) {
                broke = "the reply is not UTF-8 text";
                return false;
            }
            batch.text.append(line);
            batch.text.push_back('\n');
            return batch.text.size() < kBatchBytes || hand_on();
        },
        hand_on);
    if (!hand_on()) return;
    if (!broke && !read) broke = read.error();
    if (broke) channel.send(StreamItem{std::move(*broke), true});
}

ReplyOrError stream_reply(turn::AgentTurn& turn, const json::Value* tools, std::optional<std::size_t> last_user) {
    const Limits current = limits();
    const ChatRequest chat = chat_request(turn, tools, last_user);
    const bool has_images = holds_image_part(turn.conversation);
    for (unsigned attempt = 1;; ++attempt) {
        AttemptEnd end = run_attempt(turn, chat, has_images, attempt, current);
        if (auto* reply = std::get_if<ModelReply>(&end)) return std::move(*reply);
        if (auto* error = std::get_if<RequestError>(&end)) return std::move(*error);
        Retry& retry = std::get<Retry>(end);
        if (attempt >= kMaxAttempts) return RequestError{RequestErrorKind::Failed, std::move(retry.message)};
        json::Value event = json::Value::object();
        event["type"] = "api.retry";
        event["reason"] = retry.message;
        event["attempt"] = attempt;
        event["max"] = kMaxAttempts - 1;
        turn::write_event(event);
        const auto wait = retry_wait(attempt, retry.wait, current);
        if (current.pause)
            current.pause(wait);
        else
            std::this_thread::sleep_for(wait);
    }
}

}  // namespace morvellan_server::harness::agent::request
