#include "support/chat_completions_standin.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "support/model_service.h"

namespace morvellan_test {

namespace json = morvellan_server::json;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The last user message's text: a string content, or its text parts joined.
std::string last_user_text(const json::Value& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return "";
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (!it->is_object() || it->value("role", "") != "user") continue;
        const auto content = it->find("content");
        if (content == it->end()) return "";
        if (content->is_string()) return content->get<std::string>();
        std::string text;
        if (content->is_array()) {
            for (const auto& part : *content) {
                if (part.is_object() && part.value("type", "") == "text")
                    text += (text.empty() ? "" : "\n") + part.value("text", "");
            }
        }
        return text;
    }
    return "";
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find(' ', from + 1);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(from, end - from));
        from = end;
    }
    return out;
}

json::Value chunk_of(const std::string& model, json::Value delta, const json::Value& finish = nullptr) {
    return {{"id", "chatcmpl-standin"},
            {"object", "chat.completion.chunk"},
            {"created", 0},
            {"model", model},
            {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

json::Value usage() {
    return {{"prompt_tokens", 20},
            {"completion_tokens", 7},
            {"total_tokens", 27},
            {"prompt_tokens_details", {{"cached_tokens", 5}}}};
}

// What services answer to a conversation in which an assistant's tool call has no tool message
// right after it; none for a conversation without such a call.
std::optional<ChatCompletionsStandin::Answer> unanswered_tool_call(const std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto messages = parsed->find("messages");
    if (messages == parsed->end() || !messages->is_array()) return std::nullopt;
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const json::Value& message = (*messages)[i];
        if (!message.is_object() || message.value("role", "") != "assistant") continue;
        const auto calls = message.find("tool_calls");
        if (calls == message.end() || !calls->is_array()) continue;
        std::vector<std::string> open;
        for (const auto& call : *calls)
            if (call.is_object()) open.push_back(call.value("id", ""));
        for (std::size_t j = i + 1; j < messages->size() && (*messages)[j].value("role", "") == "tool"; ++j)
            std::erase(open, (*messages)[j].value("tool_call_id", ""));
        if (open.empty()) continue;
        return ChatCompletionsStandin::Answer::json(
            400, {{"error",
                   {{"message",
                     "An assistant message with 'tool_calls' must be followed by tool messages responding "
                     "to each 'tool_call_id'. The following tool_call_ids did not have response messages: " +
                         open.front()},
                    {"type", "invalid_request_error"},
                    {"code", nullptr}}}});
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ChatCompletionsStandin::Seen::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t ChatCompletionsStandin::Seen::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

ChatCompletionsStandin::Answer ChatCompletionsStandin::Answer::json(int status, const json::Value& body) {
    Answer a;
    a.status = status;
    a.body = json::write_text(body);
    return a;
}

ChatCompletionsStandin::Answer ChatCompletionsStandin::Answer::text(int status, std::string body,
                                                                    std::string content_type) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

ChatCompletionsStandin::Answer ChatCompletionsStandin::Answer::stream(std::vector<std::string> events) {
    Answer a;
    a.content_type = "text/event-stream";
    a.events = std::move(events);
    return a;
}

std::string ChatCompletionsStandin::data(const json::Value& chunk) {
    return "data: " + json::write_text(chunk) + "\n\n";
}

std::string ChatCompletionsStandin::done() { return "data: [DONE]\n\n"; }

std::vector<std::string> ChatCompletionsStandin::text_stream(const std::vector<std::string>& pieces,
                                                             std::string_view finish) {
    const std::string model = "standin-model";
    std::vector<std::string> out;
    out.push_back(data(chunk_of(model, {{"role", "assistant"}, {"content", ""}})));
    for (const auto& piece : pieces) out.push_back(data(chunk_of(model, {{"content", piece}})));
    out.push_back(data(chunk_of(model, json::Value::object(), std::string(finish))));
    out.push_back(data({{"id", "chatcmpl-standin"},
                        {"object", "chat.completion.chunk"},
                        {"created", 0},
                        {"model", model},
                        {"choices", json::Value::array()},
                        {"usage", usage()}}));
    out.push_back(done());
    return out;
}

std::vector<std::string> ChatCompletionsStandin::tool_call_stream(const std::vector<json::Value>& deltas) {
    const std::string model = "standin-model";
    std::vector<std::string> out;
    out.push_back(data(chunk_of(model, {{"role", "assistant"}, {"content", nullptr}})));
    for (const json::Value& delta : deltas) {
        json::Value calls = json::Value::array();
        calls.push_back(delta);
        json::Value wrapped = json::Value::object();
        wrapped["tool_calls"] = std::move(calls);
        out.push_back(data(chunk_of(model, std::move(wrapped))));
    }
    out.push_back(data(chunk_of(model, json::Value::object(), "tool_calls")));
    out.push_back(done());
    return out;
}

std::vector<std::string> ChatCompletionsStandin::split_writes(std::string_view bytes, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += size) out.emplace_back(bytes.substr(at, size));
    return out;
}

json::Value ChatCompletionsStandin::whole_reply(const json::Value& content) {
    json::Value message = {{"role", "assistant"}};
    message["content"] = content;
    json::Value choice = {{"index", 0}, {"finish_reason", "stop"}};
    choice["message"] = std::move(message);
    json::Value reply = {{"id", "chatcmpl-standin"}, {"object", "chat.completion"}, {"model", "standin-model"}};
    reply["choices"] = json::Value::array();
    reply["choices"].push_back(std::move(choice));
    return reply;
}

struct ChatCompletionsStandin::Impl {
    httplib::Server server;
    std::thread thread;
    std::string prefix;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::size_t held = 0;
    std::vector<Seen> seen;
    std::map<Route, std::deque<Answer>> queued;
    json::Value models = json::Value::array({{{"id", "standin-model"}, {"object", "model"}, {"owned_by", "standin"}}});
    json::Value context_length = 8192;
    std::function<void(const Seen&)> hook;

    // True once the stand-in stops; otherwise after `wait`.
    bool wait_stop(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, wait, [this] { return stopping; });
    }
    void wait_stop_forever() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopping; });
    }

    // Records the request; the queued answer for the route, if any.
    std::optional<Answer> take(Route route, const httplib::Request& request) {
        Seen one{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            // httplib adds these itself; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            one.headers.emplace(name, value);
        }
        std::function<void(const Seen&)> run;
        std::optional<Answer> answer;
        {
            std::lock_guard lock(mutex);
            seen.push_back(one);
            run = hook;
            auto& queue = queued[route];
            if (route == Route::Chat) answer = unanswered_tool_call(request.body);
            if (!answer) {
                const auto body = json::parse(request.body);
                const bool streamed = body && body->is_object() && body->value("stream", false);
                const auto next = std::find_if(queue.begin(), queue.end(),
                                               [&](const Answer& queued) { return streamed || !queued.streamed_only; });
                if (next != queue.end()) {
                    answer = std::move(*next);
                    queue.erase(next);
                }
            }
        }
        changed.notify_all();
        if (run) run(one);
        if (answer && answer->from_request) {
            const auto make = std::move(answer->from_request);
            answer = make(one);
        }
        return answer;
    }

    void hold_until_stop(httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            ++held;
        }
        changed.notify_all();
        wait_stop_forever();
        response.status = 503;
    }

    void give(std::shared_ptr<Impl> self, Answer answer, httplib::Response& response) {
        if (answer.hold) return hold_until_stop(response);
        if (answer.head_delay.count() > 0 && wait_stop(answer.head_delay)) {
            response.status = 503;
            return;
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        if (answer.events) {
            auto events = std::make_shared<std::vector<std::string>>(std::move(*answer.events));
            response.set_chunked_content_provider(
                answer.content_type,
                [self, events, gap = answer.chunk_gap, stall = answer.stall_after, cut = answer.break_off,
                 filler = answer.filler, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    if (stall && next == *stall) {
                        self->wait_stop_forever();
                        return false;
                    }
                    if (next == events->size() && filler > 0) {
                        static const std::string block(std::size_t{64} << 10, 'x');
                        const std::size_t n = std::min(filler, block.size());
                        filler -= n;
                        return sink.write(block.data(), n);
                    }
                    if (next == events->size()) {
                        if (cut) return false;  // no final chunk: the connection just ends
                        sink.done();
                        return true;
                    }
                    if (next > 0 && gap.count() > 0 && self->wait_stop(gap)) return false;
                    const std::string& bytes = (*events)[next++];
                    return sink.write(bytes.data(), bytes.size());
                });
            return;
        }
        if (answer.filler == 0) {
            response.set_content(answer.body, answer.content_type);
            return;
        }
        auto head = std::make_shared<std::string>(std::move(answer.body));
        const std::size_t total = head->size() + answer.filler;
        response.set_content_provider(total, answer.content_type,
                                      [self, head](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          if (self->wait_stop(std::chrono::milliseconds(0))) return false;
                                          static const std::string block(std::size_t{64} << 10, 'x');
                                          if (offset < head->size()) {
                                              const std::size_t n = std::min(length, head->size() - offset);
                                              return sink.write(head->data() + offset, n);
                                          }
                                          return sink.write(block.data(), std::min(length, block.size()));
                                      });
    }

    Answer default_chat(const httplib::Request& request) {
        auto parsed = json::parse(request.body);
        const json::Value body = parsed && parsed->is_object() ? *parsed : json::Value::object();
        const std::string text = last_user_text(body);
        const std::string model = body.value("model", "standin-model");
        const bool stream = body.value("stream", false);
        if (auto status = marker(text, "ERROR ")) {
            const int code = std::atoi(status->c_str());
            return Answer::json(code, {{"error",
                                        {{"message", "Stand-in error " + std::to_string(code)},
                                         {"type", "standin_error"},
                                         {"code", std::to_string(code)}}}});
        }
        if (marker(text, "HOLD")) {
            Answer a;
            a.hold = true;
            return a;
        }
        const std::optional<std::string> reasoning = marker(text, "REASON: ");
        std::optional<std::pair<std::string, std::string>> tool;
        if (auto call = marker(text, "TOOL: ")) {
            const auto space = call->find(' ');
            tool.emplace(call->substr(0, space), space == std::string::npos ? "{}" : call->substr(space + 1));
        }
        const std::string reply = tool ? "" : "Hello from the stand-in.";
        const std::string finish = tool ? "tool_calls" : "stop";
        if (!stream) {
            json::Value message = {{"role", "assistant"}, {"content", tool ? json::Value() : json::Value(reply)}};
            if (reasoning) message["reasoning_content"] = *reasoning;
            if (tool) {
                message["tool_calls"] = {{{"id", "call_standin_1"},
                                          {"type", "function"},
                                          {"function", {{"name", tool->first}, {"arguments", tool->second}}}}};
            }
            return Answer::json(200, {{"id", "chatcmpl-standin"},
                                      {"object", "chat.completion"},
                                      {"created", 0},
                                      {"model", model},
                                      {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", finish}}}},
                                      {"usage", usage()}});
        }
        std::vector<std::string> events;
        events.push_back(data(chunk_of(model, {{"role", "assistant"}, {"content", ""}})));
        if (reasoning) {
            for (const auto& piece : words(*reasoning))
                events.push_back(data(chunk_of(model, {{"reasoning_content", piece}})));
        }
        for (const auto& piece : words(reply)) events.push_back(data(chunk_of(model, {{"content", piece}})));
        if (tool) {
            events.push_back(data(chunk_of(model, {{"tool_calls",
                                                    {{{"index", 0},
                                                      {"id", "call_standin_1"},
                                                      {"type", "function"},
                                                      {"function", {{"name", tool->first}, {"arguments", ""}}}}}}})));
            events.push_back(
                data(chunk_of(model, {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", tool->second}}}}}}})));
        }
        events.push_back(data(chunk_of(model, json::Value::object(), finish)));
        events.push_back(data({{"id", "chatcmpl-standin"},
                               {"object", "chat.completion.chunk"},
                               {"created", 0},
                               {"model", model},
                               {"choices", json::Value::array()},
                               {"usage", usage()}}));
        events.push_back(done());
        return Answer::stream(std::move(events));
    }
};

ChatCompletionsStandin::ChatCompletionsStandin(std::string prefix) : impl_(std::make_shared<Impl>()) {
    Impl& impl = *impl_;
    impl.prefix = std::move(prefix);
    std::weak_ptr<Impl> weak = impl_;
    const auto serve = [weak](Route route, auto make_default) {
        return [weak, route, make_default](const httplib::Request& request, httplib::Response& response) {
            auto self = weak.lock();
            if (!self) return;
            std::optional<Answer> answer = self->take(route, request);
            self->give(self, answer ? std::move(*answer) : make_default(*self, request), response);
        };
    };
    impl.server.Get(impl.prefix + "/models", serve(Route::Models, [](Impl& self, const httplib::Request&) {
                        std::lock_guard lock(self.mutex);
                        return Answer::json(200, {{"object", "list"}, {"data", self.models}});
                    }));
    impl.server.Get("/api/v0/models/(.+)", serve(Route::ModelInfo, [](Impl& self, const httplib::Request& request) {
                        std::lock_guard lock(self.mutex);
                        return Answer::json(
                            200, {{"id", request.matches[1].str()}, {"loaded_context_length", self.context_length}});
                    }));
    impl.server.Post(
        impl.prefix + "/chat/completions",
        serve(Route::Chat, [](Impl& self, const httplib::Request& request) { return self.default_chat(request); }));
    // An idle kept-alive connection holds the stop back no longer than this.
    impl.server.set_keep_alive_timeout(1);
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would wait for ever.
    for (int i = 0; i < 5000 && impl.port > 0 && !impl.server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ChatCompletionsStandin::~ChatCompletionsStandin() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int ChatCompletionsStandin::port() const { return impl_->port; }

std::string ChatCompletionsStandin::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string ChatCompletionsStandin::base_url() const { return origin() + impl_->prefix; }

void ChatCompletionsStandin::set_models(json::Value data) {
    std::lock_guard lock(impl_->mutex);
    impl_->models = std::move(data);
}

void ChatCompletionsStandin::set_context_length(json::Value length) {
    std::lock_guard lock(impl_->mutex);
    impl_->context_length = std::move(length);
}

void ChatCompletionsStandin::push(Route route, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued[route].push_back(std::move(answer));
}

void ChatCompletionsStandin::on_request(std::function<void(const Seen&)> hook) {
    std::lock_guard lock(impl_->mutex);
    impl_->hook = std::move(hook);
}

std::vector<ChatCompletionsStandin::Seen> ChatCompletionsStandin::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t ChatCompletionsStandin::wait_seen(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
    return impl_->seen.size();
}

std::size_t ChatCompletionsStandin::wait_held(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, limit, [&] { return impl_->held >= count; });
    return impl_->held;
}

}  // namespace morvellan_test
