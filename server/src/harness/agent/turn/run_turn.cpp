#include "harness/agent/turn/run_turn.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "harness/agent/calls/run_tool_call.h"
#include "harness/agent/context/budget.h"
#include "harness/agent/context/compaction.h"
#include "harness/agent/context/strip_images.h"
#include "harness/agent/request/stream.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/batch.h"
#include "harness/agent/turn/event.h"
#include "harness/agent/turn/images.h"
#include "harness/agent/turn/input.h"
#include "harness/agent/turn/session.h"
#include "harness/agent/vision/vision.h"
#include "json/lenient.h"
#include "json/value.h"

namespace morvellan_server::harness::agent::turn {
namespace {

using json::Value;
using request::ModelReply;
using request::RequestError;
using request::RequestErrorKind;

constexpr unsigned kMaxContinuations = 3;
// How many of the newest tool results each overflow round leaves whole.
constexpr std::size_t kKeptResults[] = {8, 2, 0};

void write_type(std::string_view type) { write_event(Value{{"type", std::string(type)}}); }

Status compact(AgentTurn& turn) {
    write_type("api.compacting");
    return context::compact_conversation(turn, true);
}

// The automatic compaction before a request: when the conversation, by the larger of the
// estimate and the last reported size, reaches the limit that the fixed part leaves room under.
Status compaction_check(AgentTurn& turn) {
    if (!context::needs_compaction(turn)) return {};
    MV_TRY(compact(turn));
    return save_session(turn);
}

// One overflow round: the older tool results past the newest `keep`, long ones replaced by a
// note (shorter than the length that is replaced, so never replaced twice). Whether any changed.
bool shorten_tool_results(AgentTurn& turn, std::size_t keep) {
    bool changed = false;
    std::size_t passed = 0;
    for (auto it = turn.conversation.rbegin(); it != turn.conversation.rend(); ++it) {
        const std::string* role = json::lenient::text(*it, "role");
        if (role == nullptr || *role != "tool") continue;
        if (passed < keep) {
            ++passed;
            continue;
        }
        const std::string* content = json::lenient::text(*it, "content");
        if (content != nullptr && content->size() > kRemovedOutput.size()) {
            (*it)["content"] = std::string(kRemovedOutput);
            changed = true;
        }
    }
    return changed;
}

bool strip_all_images(AgentTurn& turn) {
    bool changed = false;
    for (Value& message : turn.conversation)
        changed = context::strip_images(message, turn.request.provider) > 0 || changed;
    return changed;
}

Result<ModelReply> send(AgentTurn& turn) {
    auto answer = request::stream_reply(turn, &turn.tools, std::nullopt);
    if (auto* reply = std::get_if<ModelReply>(&answer)) return std::move(*reply);
    // Recovery: the marks start afresh for this request.
    std::size_t round = 0;
    bool compacted = false;
    bool images_removed = false;
    for (;;) {
        const RequestError error = std::get<RequestError>(std::move(answer));
        if (error.kind == RequestErrorKind::ContextOverflow) {
            while (round < std::size(kKeptResults) && !shorten_tool_results(turn, kKeptResults[round])) ++round;
            if (round < std::size(kKeptResults)) {
                ++round;
            } else if (!compacted) {
                compacted = true;
                MV_TRY(compact(turn));
            } else {
                return fail(error.message);
            }
        } else if (error.kind == RequestErrorKind::ImagesRefused) {
            if (images_removed || turn.conversation.empty() || !strip_all_images(turn)) return fail(error.message);
            images_removed = true;
        } else {
            return fail(error.message);
        }
        MV_TRY(save_session(turn));
        answer = request::stream_reply(turn, &turn.tools, std::nullopt);
        if (auto* reply = std::get_if<ModelReply>(&answer)) return std::move(*reply);
    }
}

Value assistant_message(const ModelReply& reply) {
    Value message{{"role", "assistant"}, {"content", reply.content}};
    if (reply.reasoning_content_key && !reply.reasoning.empty()) message["reasoning_content"] = reply.reasoning;
    if (!reply.tool_calls.empty()) {
        Value list = Value::array();
        for (const request::ReplyToolCall& call : reply.tool_calls) {
            list.push_back(Value{{"id", call.id},
                                 {"type", "function"},
                                 {"function", Value{{"name", call.name}, {"arguments", call.arguments}}}});
        }
        message["tool_calls"] = std::move(list);
    }
    return message;
}

void append_user(AgentTurn& turn, Value content) {
    turn.conversation.push_back(Value{{"role", "user"}, {"content", std::move(content)}});
}

// Takes what the application sent meanwhile without waiting. False once it has closed its input.
bool drain_input(AgentTurn& turn) {
    if (turn.input_closed || !turn.input) {
        turn.input_closed = true;
        return false;
    }
    std::deque<Value> lines;
    turn.input->try_receive_all(lines);
    for (Value& line : lines) (void)take_input(turn, std::move(line));
    if (turn.input->closed()) {
        turn.input_closed = true;
        return false;
    }
    return true;
}

// Acts on the pending steer and compact lines, in order. Whether there was any.
Result<bool> act_on_pending(AgentTurn& turn) {
    std::vector<Value> pending = std::exchange(turn.pending_input, {});
    for (const Value& line : pending) {
        const std::string* type = json::lenient::text(line, "type");
        if (type != nullptr && *type == "compact") {
            write_type("api.steered");
            MV_TRY(compact(turn));
        } else {
            const std::string* text = json::lenient::text(line, "text");
            append_user(
                turn, vision::describe_images(turn, text != nullptr ? *text : std::string_view(), steer_images(line)));
            write_type("api.steered");
        }
    }
    return !pending.empty();
}

// The tool calls of one reply, in order; whether one of them ends the turn.
bool run_round(AgentTurn& turn, const ModelReply& reply) {
    run_batch(turn, reply.tool_calls);
    bool stop = false;
    for (const request::ReplyToolCall& call : reply.tool_calls) {
        calls::CallOutcome outcome = calls::run_tool_call(turn, call);
        turn.conversation.push_back(
            Value{{"role", "tool"}, {"tool_call_id", call.id}, {"content", std::move(outcome.text)}});
        stop = stop || outcome.stop;
    }
    // A result of the batch that no call took (its id came twice) is not carried into the next round.
    turn.results_ahead.clear();
    if (!turn.pending_images.empty()) {
        std::vector<provider::api::ImageIn> images = std::exchange(turn.pending_images, {});
        append_user(turn, vision::describe_images(turn, "The images read_file opened:", images));
    }
    return stop;
}

Status loop(AgentTurn& turn) {
    unsigned continuations = 0;
    for (;;) {
        MV_TRY(compaction_check(turn));
        const ModelReply reply = MV_TRY(send(turn));
        if (reply.usage_total != 0) turn.last_prompt_size = reply.usage_total;
        turn.conversation.push_back(assistant_message(reply));
        const bool has_calls = !reply.tool_calls.empty();
        if (!has_calls) MV_TRY(save_session(turn));
        turn.reply_cut_off = reply.cut_off;
        bool stop = false;
        if (has_calls) {
            stop = run_round(turn, reply);
            MV_TRY(save_session(turn));
        }
        if (!drain_input(turn)) return {};
        if (MV_TRY(act_on_pending(turn))) {
            MV_TRY(save_session(turn));
            continue;
        }
        if (reply.cut_off && !has_calls && continuations < kMaxContinuations) {
            append_user(turn, std::string(kContinuation));
            MV_TRY(save_session(turn));
            ++continuations;
            continue;
        }
        if (has_calls && !stop) continue;
        return {};
    }
}

}  // namespace

Status run_turn(AgentTurn& turn) {
    if (turn.request.sessionId && !turn.session_file_found) {
        write_type("api.session_lost");
        return {};
    }
    if (!turn.request.sessionId) write_event(Value{{"type", "api.session"}, {"id", turn.session_id}});
    write_event(
        Value{{"type", "api.commands"},
              {"commands", Value::array({Value{{"name", "compact"},
                                               {"description", "Summarize the conversation to free up context"}}})}});
    if (turn.request.command && *turn.request.command == "compact") {
        if (turn.conversation.empty()) {
            write_event(Value{{"type", "api.text"}, {"delta", "There is nothing to compact yet."}});
            return {};
        }
        MV_TRY(context::compact_conversation(turn, false));
        return save_session(turn);
    }
    append_user(turn, vision::describe_images(turn, turn.request.text, turn.request.images));
    MV_TRY(save_session(turn));
    return loop(turn);
}

}  // namespace morvellan_server::harness::agent::turn
