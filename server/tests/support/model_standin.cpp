#include "support/model_standin.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "json/value.h"
#include "support/model_service.h"

namespace morvellan_test {

namespace json = morvellan_server::json;

namespace {

// How the CLI's goal check begins its question.
constexpr std::string_view kGoalCheck =
    "Based on the conversation transcript above, has the following stopping condition";

struct Block {
    std::string kind;  // "text", "slow" or "tool_use"
    std::string text;  // the text, or the tool's name
    json::Value input;
};

struct Turn {
    std::string text;                  // the last user text
    std::vector<std::string> results;  // tool results after it
};

std::string result_text(const json::Value& block) {
    const auto content = block.find("content");
    if (content == block.end()) return "";
    if (content->is_string()) return content->get<std::string>();
    std::string text;
    if (content->is_array()) {
        for (const auto& part : *content) {
            if (part.value("type", "") == "text") text += part.value("text", "");
        }
    }
    return text;
}

Turn user_turn(const json::Value& body) {
    Turn turn;
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return turn;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (it->value("role", "") != "user") continue;
        const auto content = it->find("content");
        if (content == it->end()) continue;
        if (content->is_string()) {
            turn.text = content->get<std::string>();
            return turn;
        }
        if (!content->is_array()) continue;
        std::string texts;
        std::vector<std::string> results;
        for (const auto& block : *content) {
            const std::string type = block.value("type", "");
            if (type == "text") texts += (texts.empty() ? "" : "\n") + block.value("text", "");
            if (type == "tool_result") results.push_back(result_text(block));
        }
        turn.results.insert(turn.results.begin(), results.begin(), results.end());
        if (!texts.empty() && results.empty()) {
            turn.text = texts;
            return turn;
        }
    }
    return turn;
}

std::string system_text(const json::Value& body) {
    const auto system = body.find("system");
    if (system == body.end()) return "";
    if (system->is_string()) return system->get<std::string>();
    std::string text;
    if (system->is_array()) {
        for (const auto& part : *system) text += part.value("text", "") + "\n";
    }
    return text;
}

std::string sse(std::string_view event, const json::Value& data) {
    return "event: " + std::string(event) + "\ndata: " + json::write_text(data) + "\n\n";
}

}  // namespace

struct ModelStandin::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> ids{0};
    mutable std::mutex mutex;
    std::vector<Seen> seen;
    mutable std::condition_variable held_changed;
    std::size_t held = 0;
    bool stopping = false;

    // Keeps the request unanswered, its client waiting, until the stand-in stops.
    void hold(httplib::Response& response) {
        std::unique_lock lock(mutex);
        ++held;
        held_changed.notify_all();
        held_changed.wait(lock, [this] { return stopping; });
        response.status = 503;
    }

    std::string next_id(const char* prefix) {
        char out[32];
        std::snprintf(out, sizeof out, "%s_%04d", prefix, ++ids);
        return out;
    }

    void answer(const httplib::Request& request, httplib::Response& response) {
        auto parsed = json::parse(request.body);
        const json::Value body = parsed ? *parsed : json::Value::object();
        if (request.path.ends_with("/count_tokens")) {
            response.set_content(R"({"input_tokens":42})", "application/json");
            return;
        }
        const Turn turn = user_turn(body);
        {
            std::lock_guard lock(mutex);
            const auto messages = body.find("messages");
            const std::size_t count = messages != body.end() && messages->is_array() ? messages->size() : 0;
            seen.push_back({system_text(body), turn.text, body.value("model", ""), count, body.value("stream", false)});
        }
        if (marker(turn.text, "HOLD")) {
            hold(response);
            return;
        }
        std::vector<Block> blocks;
        std::string stop = "end_turn";
        const auto tools = body.find("tools");
        if (turn.text.starts_with(kGoalCheck) && turn.text.find("MET") != std::string::npos) {
            // The goal's stop hook asks whether its condition holds: one that says MET does.
            blocks.push_back({"text",
                              R"({"parts":[{"part":"the goal","evidence":"the reply","met":true}],)"
                              R"("failing":"","ok":true,"reason":"The reply shows it."})",
                              {}});
        } else if (tools == body.end() || !tools->is_array() || tools->empty()) {
            blocks.push_back({"text", "Summary: a short test.", {}});
        } else if (auto status = marker(turn.text, "ERROR ")) {
            const int code = std::atoi(status->c_str());
            response.status = code;
            const json::Value error = {
                {"error", {{"message", "Stand-in error " + std::to_string(code)}, {"type", "api_error"}}},
                {"type", "error"}};
            response.set_content(json::write_text(error), "application/json");
            return;
        } else if (auto title = marker(turn.text, "TITLE: ")) {
            if (turn.results.empty()) {
                blocks.push_back({"tool_use", "StructuredOutput", {{"title", *title}}});
                stop = "tool_use";
            } else {
                blocks.push_back({"text", "Done.", {}});
            }
        } else if (auto command = marker(turn.text, "BASH: ")) {
            if (turn.results.empty()) {
                blocks.push_back({"tool_use", "Bash", {{"command", *command}, {"description", "Run the command"}}});
                stop = "tool_use";
            } else {
                blocks.push_back({"text", "Result: " + turn.results.back(), {}});
            }
        } else if (auto path = marker(turn.text, "WRITE: ")) {
            if (turn.results.empty()) {
                blocks.push_back(
                    {"tool_use", "Write", {{"file_path", *path}, {"content", "Written by the stand-in.\n"}}});
                stop = "tool_use";
            } else {
                blocks.push_back({"text", "Result: " + turn.results.back(), {}});
            }
        } else if (auto call = marker(turn.text, "TOOL: ")) {
            // "<name> <json input>": any tool, by the name the CLI lists it under.
            const std::size_t blank = call->find(' ');
            const std::string name = call->substr(0, blank);
            auto input = json::parse(blank == std::string::npos ? "{}" : call->substr(blank + 1));
            if (turn.results.empty()) {
                blocks.push_back({"tool_use", name, input && input->is_object() ? *input : json::Value::object()});
                stop = "tool_use";
            } else {
                blocks.push_back({"text", "Result: " + turn.results.back(), {}});
            }
        } else if (marker(turn.text, "SLOW")) {
            blocks.push_back({"slow", "one two three four five six seven eight nine ten eleven twelve", {}});
        } else {
            blocks.push_back({"text", "Hello from the stand-in.", {}});
        }
        const std::string model = body.value("model", "");
        if (!body.value("stream", false)) {
            json::Value content = json::Value::array();
            for (const Block& b : blocks) {
                if (b.kind == "tool_use") {
                    content.push_back(
                        {{"id", next_id("toolu")}, {"input", b.input}, {"name", b.text}, {"type", "tool_use"}});
                } else {
                    content.push_back({{"text", b.text}, {"type", "text"}});
                }
            }
            const json::Value message = {
                {"content", content},  {"id", next_id("msg")},
                {"model", model},      {"role", "assistant"},
                {"stop_reason", stop}, {"stop_sequence", nullptr},
                {"type", "message"},   {"usage", {{"input_tokens", 12}, {"output_tokens", 7}}}};
            response.set_content(json::write_text(message), "application/json");
            return;
        }
        // The events, each a chunk; a pause stands before each chunk after a slow word.
        std::vector<SseChunk> chunks;
        chunks.push_back({sse("message_start", {{"message",
                                                 {{"content", json::Value::array()},
                                                  {"id", next_id("msg")},
                                                  {"model", model},
                                                  {"role", "assistant"},
                                                  {"stop_reason", nullptr},
                                                  {"stop_sequence", nullptr},
                                                  {"type", "message"},
                                                  {"usage", {{"input_tokens", 120}, {"output_tokens", 1}}}}},
                                                {"type", "message_start"}})});
        for (std::size_t index = 0; index < blocks.size(); ++index) {
            const Block& b = blocks[index];
            if (b.kind == "tool_use") {
                chunks.push_back({sse("content_block_start", {{"content_block",
                                                               {{"id", next_id("toolu")},
                                                                {"input", json::Value::object()},
                                                                {"name", b.text},
                                                                {"type", "tool_use"}}},
                                                              {"index", index},
                                                              {"type", "content_block_start"}})});
                chunks.push_back(
                    {sse("content_block_delta",
                         {{"delta", {{"partial_json", json::write_text(b.input)}, {"type", "input_json_delta"}}},
                          {"index", index},
                          {"type", "content_block_delta"}})});
            } else {
                chunks.push_back({sse("content_block_start", {{"content_block", {{"text", ""}, {"type", "text"}}},
                                                              {"index", index},
                                                              {"type", "content_block_start"}})});
                std::size_t from = 0;
                while (from < b.text.size()) {
                    std::size_t end = b.text.find(' ', from + 1);
                    if (end == std::string::npos) end = b.text.size();
                    chunks.push_back(
                        {sse("content_block_delta",
                             {{"delta", {{"text", b.text.substr(from, end - from)}, {"type", "text_delta"}}},
                              {"index", index},
                              {"type", "content_block_delta"}}),
                         b.kind == "slow" && from > 0});
                    from = end;
                }
            }
            chunks.push_back({sse("content_block_stop", {{"index", index}, {"type", "content_block_stop"}})});
        }
        chunks.push_back({sse("message_delta", {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                                {"type", "message_delta"},
                                                {"usage", {{"output_tokens", 9}}}})});
        chunks.push_back({sse("message_stop", {{"type", "message_stop"}})});
        stream_chunks(response, std::move(chunks));
    }
};

ModelStandin::ModelStandin() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.server.Post(R"(/v1/messages.*)", [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.answer(request, response);
    });
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would wait for ever (a test that
    // skips ends at once).
    for (int i = 0; i < 5000 && impl.port > 0 && !impl.server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

ModelStandin::~ModelStandin() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->held_changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int ModelStandin::port() const { return impl_->port; }

std::string ModelStandin::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ModelStandin::Seen> ModelStandin::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t ModelStandin::wait_held(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    impl_->held_changed.wait_for(lock, limit, [&] { return impl_->held >= count; });
    return impl_->held;
}

}  // namespace morvellan_test
