#include "support/responses_standin.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "json/value.h"
#include "support/model_service.h"

namespace morvellan_test {

namespace json = morvellan_server::json;

namespace {

struct Request {
    std::string text;           // the last user text
    bool after_output = false;  // a call's output came after it
};

Request read_request(const json::Value& body) {
    Request request;
    const auto input = body.find("input");
    if (input == body.end() || !input->is_array()) return request;
    for (const json::Value& item : *input) {
        if (!item.is_object()) continue;
        const std::string type = item.value("type", "");
        if (type == "message" && item.value("role", "") == "user") {
            std::string text;
            if (const auto content = item.find("content"); content != item.end() && content->is_array())
                for (const json::Value& part : *content)
                    if (part.is_object() && part.value("type", "") == "input_text") text += part.value("text", "");
            // Codex tells the parent of a child's end in a user message: answered as after an output.
            if (text.starts_with("<subagent_notification>")) {
                request.after_output = true;
                continue;
            }
            request = {std::move(text), false};
        } else if (type.ends_with("_output")) {
            request.after_output = true;
        }
    }
    return request;
}

std::string sse(const json::Value& data) {
    return "event: " + data.at("type").get<std::string>() + "\ndata: " + json::write_text(data) + "\n\n";
}

struct Call {
    std::string name;
    std::optional<std::string> name_space;
    json::Value arguments;
};

std::string patch_command(const std::string& path) {
    return "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: " + path + "\n+patched\n*** End Patch\nEOF\n";
}

std::optional<Call> call_for(const std::string& text) {
    if (auto command = marker(text, "RUN: ")) return Call{"exec_command", std::nullopt, {{"cmd", *command}}};
    if (auto path = marker(text, "PATCH: ")) return Call{"exec_command", std::nullopt, {{"cmd", patch_command(*path)}}};
    if (marker(text, "PLAN"))
        return Call{"update_plan",
                    std::nullopt,
                    {{"plan",
                      {{{"step", "Read the code"}, {"status", "completed"}},
                       {{"step", "Write the fix"}, {"status", "in_progress"}},
                       {{"step", "Test it"}, {"status", "pending"}}}}}};
    if (marker(text, "ASK"))
        return Call{
            "request_user_input",
            "message_user",
            {{"questions",
              {{{"id", "color"},
                {"header", "Color"},
                {"question", "Which color?"},
                {"options",
                 {{{"label", "Red"}, {"description", "Warm"}}, {{"label", "Blue"}, {"description", "Cool"}}}}}}}}};
    if (auto task = marker(text, "SPAWN: ")) return Call{"spawn_agent", "multi_agent_v1", {{"message", *task}}};
    return std::nullopt;
}

}  // namespace

struct ResponsesStandin::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> ids{0};
    mutable std::mutex mutex;
    mutable std::condition_variable seen_changed;
    std::vector<Seen> seen;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string next_id(const char* prefix) {
        char out[32];
        std::snprintf(out, sizeof out, "%s_%d", prefix, ++ids);
        return out;
    }

    void answer(const httplib::Request& http, httplib::Response& response) {
        auto parsed = json::parse(http.body);
        const json::Value body = parsed && parsed->is_object() ? *parsed : json::Value::object();
        const Request request = read_request(body);
        {
            std::lock_guard lock(mutex);
            seen.push_back({http.get_header_value("Authorization"), http.body, request.text});
            for (const auto& [name, value] : headers) response.set_header(name, value);
        }
        seen_changed.notify_all();
        if (marker(request.text, "FAIL")) {
            response.status = 500;
            response.set_content(R"({"error":{"message":"The stand-in failed.","type":"server_error"}})",
                                 "application/json");
            return;
        }
        const std::string response_id = next_id("resp");
        std::vector<SseChunk> chunks;
        chunks.push_back({sse({{"type", "response.created"}, {"response", {{"id", response_id}}}})});
        const std::optional<Call> call = request.after_output ? std::nullopt : call_for(request.text);
        if (!request.after_output && marker(request.text, "THINK")) {
            const std::string id = next_id("rs");
            const std::string summary = "Weighing the options.";
            chunks.push_back({sse({{"type", "response.output_item.added"},
                                   {"output_index", 0},
                                   {"item", {{"type", "reasoning"}, {"id", id}, {"summary", json::Value::array()}}}})});
            chunks.push_back({sse({{"type", "response.reasoning_summary_text.delta"},
                                   {"item_id", id},
                                   {"output_index", 0},
                                   {"summary_index", 0},
                                   {"delta", summary}})});
            chunks.push_back({sse({{"type", "response.output_item.done"},
                                   {"output_index", 0},
                                   {"item",
                                    {{"type", "reasoning"},
                                     {"id", id},
                                     {"summary", {{{"type", "summary_text"}, {"text", summary}}}}}}})});
        }
        if (call) {
            json::Value item = {{"type", "function_call"},
                                {"id", next_id("fc")},
                                {"call_id", next_id("call")},
                                {"name", call->name},
                                {"arguments", json::write_text(call->arguments)}};
            if (call->name_space) item["namespace"] = *call->name_space;
            chunks.push_back({sse({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}})});
            chunks.push_back({sse({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}})});
        } else {
            std::string text = "Hello from the stand-in.";
            if (request.after_output)
                text = "Done.";
            else if (marker(request.text, "PROPOSE"))
                text =
                    "Here is the plan.\n<proposed_plan>\n  # Fix the parser\n\n- read every line  \n</proposed_plan>\n";
            else if (marker(request.text, "SLOW"))
                text = "one two three four five six seven eight nine ten eleven twelve";
            const bool slow = !request.after_output && marker(request.text, "SLOW").has_value();
            const std::string id = next_id("msg");
            json::Value item = {{"type", "message"},
                                {"role", "assistant"},
                                {"id", id},
                                {"status", "in_progress"},
                                {"content", json::Value::array()}};
            chunks.push_back({sse({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}})});
            std::size_t from = 0;
            while (from < text.size()) {
                std::size_t end = text.find(' ', from + 1);
                if (end == std::string::npos) end = text.size();
                chunks.push_back({sse({{"type", "response.output_text.delta"},
                                       {"item_id", id},
                                       {"output_index", 0},
                                       {"content_index", 0},
                                       {"delta", text.substr(from, end - from)}}),
                                  slow && from > 0});
                from = end;
            }
            item["status"] = "completed";
            item["content"] = {{{"type", "output_text"}, {"text", text}, {"annotations", json::Value::array()}}};
            chunks.push_back({sse({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}})});
        }
        const json::Value usage = {{"input_tokens", 100},
                                   {"input_tokens_details", {{"cached_tokens", 30}}},
                                   {"output_tokens", 7},
                                   {"output_tokens_details", {{"reasoning_tokens", 0}}},
                                   {"total_tokens", 107}};
        chunks.push_back(
            {sse({{"type", "response.completed"}, {"response", {{"id", response_id}, {"usage", usage}}}})});
        stream_chunks(response, std::move(chunks));
    }
};

ResponsesStandin::ResponsesStandin() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.server.Post("/v1/responses", [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.answer(request, response);
    });
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    for (int i = 0; i < 5000 && impl.port > 0 && !impl.server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ResponsesStandin::~ResponsesStandin() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ResponsesStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }

std::string ResponsesStandin::codex_config(std::string_view model, std::string_view env_key) const {
    return "model = \"" + std::string(model) +
           "\"\n"
           "model_provider = \"standin\"\n"
           "suppress_unstable_features_warning = true\n"
           "[model_providers.standin]\n"
           "name = \"Stand-in\"\n"
           "base_url = \"" +
           base_url() +
           "\"\n"
           "wire_api = \"responses\"\n"
           "env_key = \"" +
           std::string(env_key) +
           "\"\n"
           "request_max_retries = 1\n"
           "stream_max_retries = 1\n";
}

void ResponsesStandin::set_answer_headers(std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(impl_->mutex);
    impl_->headers = std::move(headers);
}

std::vector<ResponsesStandin::Seen> ResponsesStandin::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t ResponsesStandin::wait_seen(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    impl_->seen_changed.wait_for(lock, limit, [&] { return impl_->seen.size() >= count; });
    return impl_->seen.size();
}

}  // namespace morvellan_test
