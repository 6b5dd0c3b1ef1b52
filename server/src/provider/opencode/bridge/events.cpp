// The event thread, the automatic compaction and the command list.
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "json/lenient.h"
#include "provider/opencode/bridge.h"
#include "provider/opencode/opencode.h"
#include "system/write_all.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::opencode::bridge {

namespace lenient = json::lenient;

namespace {

const std::string* event_session(const json::Value& data) {
    if (const std::string* id = lenient::text(data, "sessionID")) return id;
    if (const json::Value* form = lenient::member(data, "form")) return lenient::text(*form, "sessionID");
    return nullptr;
}

std::uint64_t count_of(const json::Value& v, std::string_view name) { return lenient::count(v, name).value_or(0); }

}  // namespace

EventForwarder::EventForwarder(ChannelPtr channel, std::string session, OpenCodeClient client,
                               std::uint64_t compact_window)
    : channel_(std::move(channel)),
      session_(std::move(session)),
      client_(std::move(client)),
      compact_window_(compact_window) {}

void EventForwarder::line(std::string_view line) {
    if (!line.starts_with("data:")) return;
    const std::string_view text = utf8::trim_space(line.substr(5));
    if (text.empty()) return;
    event(text);
}

void EventForwarder::event(std::string_view text) {
    auto parsed = utf8::is_valid(text) ? json::parse(text) : json::parse(utf8::lossy(text));
    if (!parsed || !parsed->is_object()) return;
    json::Value& event = *parsed;
    auto data_it = event.find("data");
    if (data_it == event.end() || !data_it->is_object()) return;
    json::Value& data = *data_it;
    const std::string* session = event_session(data);
    if (!session || *session != session_) return;
    const std::string* type_text = lenient::text(event, "type");
    const std::string type = type_text ? *type_text : std::string();
    if (text.size() > kTextCap) cut_long_texts(event, kTextCap);

    const std::string* id_text = lenient::text(data, "id");
    const std::string id = id_text ? *id_text : std::string();
    if (type == "session.tool.input.started") {
        const std::string* name = lenient::text(data, "name");
        tools_[id] = ToolCall{name ? *name : std::string(), json::Value()};
        return;
    }
    if (type == "session.tool.called") {
        ToolCall& call = tools_[id];
        const json::Value* input = lenient::member(data, "input");
        call.input = input ? *input : json::Value();
        data["name"] = call.name;
    } else if (type == "session.tool.success" || type == "session.tool.failed") {
        if (auto it = tools_.find(id); it != tools_.end()) {
            data["name"] = std::move(it->second.name);
            data["input"] = std::move(it->second.input);
            tools_.erase(it);
        }
    } else if (type == "session.step.ended") {
        check_compaction(data);
    } else if (type == "session.inbox.delivered") {
        if (const std::string* inbox = lenient::text(data, "inboxID")) channel_->send(InboxDelivered{*inbox});
    } else if (type == "session.compaction.ended" || type == "session.compaction.failed") {
        if (compaction_requested_) channel_->send(Compaction{false});
        compaction_requested_ = false;
    }
    emit(event);
    if (type.starts_with("session.execution.") && type != "session.execution.started") channel_->send(ExecutionEnded{});
}

void EventForwarder::check_compaction(const json::Value& data) {
    if (compact_window_ == 0 || compaction_requested_) return;
    const json::Value& tokens = lenient::member_or_null(data, "tokens");
    const json::Value& cache = lenient::member_or_null(tokens, "cache");
    // Summed with wrap-around guarded: counts near the top of the range still compare as "over".
    std::uint64_t total = 0;
    for (const std::uint64_t n : {count_of(tokens, "input"), count_of(cache, "read"), count_of(cache, "write"),
                                  count_of(tokens, "output"), count_of(tokens, "reasoning")}) {
        total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
    }
    if (total < compact_window_) return;
    auto answer = client_.post("/api/session/" + path_segment(session_) + "/compact", json::Value::object());
    if (answer) {
        channel_->send(Compaction{true});
        compaction_requested_ = true;
    } else {
        (void)system::write_all(STDERR_FILENO, "opencode bridge: " + answer.error() + "\n");
        compaction_requested_ = false;
    }
}

void read_events(const ChannelPtr& channel, EventStream stream, std::string session, OpenCodeClient client,
                 std::uint64_t compact_window) {
    EventForwarder forwarder(channel, std::move(session), std::move(client), compact_window);
    // A failed read counts as the end of the stream.
    (void)stream.reply->read_lines([&](std::string_view line) {
        forwarder.line(line);
        return true;
    });
    channel->send(StreamClosed{});
}

std::vector<std::string> fetch_commands(OpenCodeClient& client) {
    const auto start = std::chrono::steady_clock::now();
    json::Value commands = json::Value::array();
    for (;;) {
        auto answer = client.get("/api/command");
        if (!answer) return {};
        const json::Value* data = lenient::member(*answer, "data");
        if (data && data->is_array() && !data->empty()) {
            commands = *data;
            break;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> names = command_names(commands);
    emit({{"type", "bridge.commands"}, {"commands", std::move(commands)}});
    return names;
}

void commands_worker(OpenCodeClient client) { (void)fetch_commands(client); }

}  // namespace morvellan_server::provider::opencode::bridge
