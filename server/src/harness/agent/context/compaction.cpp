#include "harness/agent/context/compaction.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "harness/agent/context/budget.h"
#include "harness/agent/request/reply.h"
#include "harness/agent/request/stream.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "json/lenient.h"
#include "json/value.h"
#include "utf8/space.h"

namespace morvellan_server::harness::agent::context {

static_assert(kStopInstruction.size() == 399);
static_assert(kSummarizeInstruction.size() == 426);

namespace {

using request::ModelReply;
using request::ReplyOrError;
using request::RequestError;
using request::RequestErrorKind;

bool has_role(const json::Value& message, std::string_view role) {
    const std::string* text = json::lenient::text(message, "role");
    return text != nullptr && *text == role;
}

std::optional<std::size_t> last_user_index(const std::vector<json::Value>& messages) {
    for (std::size_t i = messages.size(); i-- > 0;)
        if (has_role(messages[i], "user")) return i;
    return std::nullopt;
}

// The summary's requests run quiet; the flag goes down however they end.
class QuietScope {
public:
    explicit QuietScope(turn::AgentTurn& turn) : turn_(turn) { turn_.quiet = true; }
    ~QuietScope() { turn_.quiet = false; }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    turn::AgentTurn& turn_;
};

// Messages held outside the conversation go back behind it unless the compaction took.
class KeptMessages {
public:
    KeptMessages(turn::AgentTurn& turn, std::size_t from) : turn_(turn) {
        auto& messages = turn_.conversation;
        const auto start = messages.begin() + static_cast<std::ptrdiff_t>(from);
        kept_.assign(std::make_move_iterator(start), std::make_move_iterator(messages.end()));
        messages.erase(start, messages.end());
    }
    ~KeptMessages() {
        if (!taken_)
            turn_.conversation.insert(turn_.conversation.end(), std::make_move_iterator(kept_.begin()),
                                      std::make_move_iterator(kept_.end()));
    }
    KeptMessages(const KeptMessages&) = delete;
    KeptMessages& operator=(const KeptMessages&) = delete;

    const std::vector<json::Value>& messages() const { return kept_; }
    std::vector<json::Value> take() {
        taken_ = true;
        return std::move(kept_);
    }

private:
    turn::AgentTurn& turn_;
    std::vector<json::Value> kept_;
    bool taken_ = false;
};

// One request with `stand_in` as the whole conversation, the turn's own put back afterwards.
class SwappedConversation {
public:
    SwappedConversation(turn::AgentTurn& turn, std::vector<json::Value> stand_in) : turn_(turn) {
        saved_ = std::exchange(turn_.conversation, std::move(stand_in));
    }
    ~SwappedConversation() { turn_.conversation = std::move(saved_); }
    SwappedConversation(const SwappedConversation&) = delete;
    SwappedConversation& operator=(const SwappedConversation&) = delete;

private:
    turn::AgentTurn& turn_;
    std::vector<json::Value> saved_;
};

// Trimming that made the conversation smaller. Two messages whose last is not the user's trim to
// the marker and that message again and again, so a trim that shrinks nothing ends the trimming.
bool trim_smaller(turn::AgentTurn& turn) {
    const std::size_t count = turn.conversation.size();
    const std::uint64_t bytes = conversation_size(turn.conversation);
    if (!trim_context(turn)) return false;
    return turn.conversation.size() < count || conversation_size(turn.conversation) < bytes;
}

bool over_ninety_percent(const turn::AgentTurn& turn, std::uint64_t length) {
    return estimated_tokens(turn) > (length / 10) * 9 + (length % 10) * 9 / 10;
}

// Steps of the summary itself: the first attempt on the conversation as it is, unless it is near
// the model's length, then the fallback over a transcript, trimmed while it overflows.
ReplyOrError summarise(turn::AgentTurn& turn) {
    const QuietScope quiet(turn);
    const std::optional<std::uint64_t> length = model_context_length(turn);
    if (!length || !over_ninety_percent(turn, *length)) {
        const std::optional<std::size_t> last_user = last_user_index(turn.conversation);
        turn.conversation.push_back(json::Value{{"role", "user"}, {"content", std::string(kStopInstruction)}});
        ReplyOrError reply = request::stream_reply(turn, &turn.tools, last_user);
        turn.conversation.pop_back();
        const auto* answer = std::get_if<ModelReply>(&reply);
        if (answer != nullptr && answer->tool_calls.empty()) return reply;
    }
    if (length)
        while (over_ninety_percent(turn, *length) && trim_smaller(turn)) {}
    while (true) {
        ReplyOrError reply = [&] {
            const SwappedConversation swapped(turn, {summary_request(turn.conversation)});
            return request::stream_reply(turn, nullptr, std::nullopt);
        }();
        const auto* error = std::get_if<RequestError>(&reply);
        if (error != nullptr && error->kind == RequestErrorKind::ContextOverflow && trim_smaller(turn)) continue;
        return reply;
    }
}

void append_text(std::string& out, const json::Value& content) {
    if (content.is_string()) out += content.get_ref<const std::string&>();
}

}  // namespace

std::uint64_t kept_budget(std::uint64_t conversation_bytes, std::uint64_t limit) {
    return std::min(conversation_bytes / 3, 4 * (limit / 5));
}

std::size_t kept_from(const std::vector<json::Value>& conversation, std::uint64_t budget) {
    const std::size_t n = conversation.size();
    if (n < 2 || budget == 0) return n;
    std::size_t cut = n;
    std::uint64_t sum = 0;
    for (std::size_t i = n - 1; i >= 1; --i) {
        sum += message_size(conversation[i]);
        if (sum > budget) break;
        if (!has_role(conversation[i], "tool")) cut = i;
    }
    return cut;
}

Status compact_conversation(turn::AgentTurn& turn, bool in_turn) {
    std::optional<std::string> latest;
    if (in_turn)
        if (const std::optional<std::size_t> user = last_user_index(turn.conversation))
            if (const std::string* text = json::lenient::text(turn.conversation[*user], "content")) latest = *text;

    const std::uint64_t budget = kept_budget(conversation_size(turn.conversation), context_limit(turn));
    KeptMessages kept(turn, kept_from(turn.conversation, budget));

    const ReplyOrError result = summarise(turn);
    if (const auto* error = std::get_if<RequestError>(&result)) return fail(error->message);
    const std::string& content = std::get<ModelReply>(result).content;
    const std::string_view summary = utf8::trim_space(content);
    if (summary.empty()) return fail(std::string(kEmptySummary));

    if (in_turn)
        turn::write_event(json::Value{{"type", "api.compacted"}, {"summary", std::string(summary)}});
    else
        turn::write_event(json::Value{{"type", "api.text"}, {"delta", content}});

    std::string head(kSummaryHead);
    head += summary;
    const auto& messages = kept.messages();
    if (latest && std::none_of(messages.begin(), messages.end(),
                               [](const json::Value& message) { return has_role(message, "user"); })) {
        head += kRestatedRequest;
        head += *latest;
    }
    if (!messages.empty()) head += kKeptClosing;
    turn.conversation = compacted_conversation(head, kept.take());
    turn.last_prompt_size = 0;
    return {};
}

json::Value summary_request(const std::vector<json::Value>& messages) {
    std::string content(kSummarizeInstruction);
    content += "\n\n<conversation>\n";
    bool first = true;
    for (const std::string& entry : transcript_entries(messages)) {
        if (!first) content += "\n\n";
        content += entry;
        first = false;
    }
    content += "\n</conversation>";
    return json::Value{{"role", "user"}, {"content", std::move(content)}};
}

std::vector<std::string> transcript_entries(const std::vector<json::Value>& messages) {
    std::vector<std::string> entries;
    entries.reserve(messages.size());
    for (const json::Value& message : messages) {
        std::string text;
        const json::Value& content = json::lenient::member_or_null(message, "content");
        if (content.is_string()) {
            text = content.get_ref<const std::string&>();
        } else if (content.is_array()) {
            bool first = true;
            for (const json::Value& part : content) {
                const std::string* type = json::lenient::text(part, "type");
                const std::string* part_text = json::lenient::text(part, "text");
                if ((type == nullptr || *type != "image_url") && part_text == nullptr) continue;
                if (!first) text += '\n';
                first = false;
                if (type != nullptr && *type == "image_url")
                    text += "[image]";
                else
                    text += *part_text;
            }
        }
        const json::Value& calls = json::lenient::member_or_null(message, "tool_calls");
        if (calls.is_array()) {
            for (const json::Value& call : calls) {
                const json::Value& function = json::lenient::member_or_null(call, "function");
                text += "\n[called ";
                append_text(text, json::lenient::member_or_null(function, "name"));
                text += " with ";
                append_text(text, json::lenient::member_or_null(function, "arguments"));
                text += ']';
            }
        }
        const std::string_view label = has_role(message, "tool")        ? "Tool result"
                                       : has_role(message, "assistant") ? "Agent"
                                                                        : "User";
        std::string entry(label);
        entry += ": ";
        entry += utf8::trim_space(text);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<json::Value> compacted_conversation(std::string_view head, std::vector<json::Value> kept) {
    if (!kept.empty() && kept.front().is_object() && has_role(kept.front(), "user")) {
        json::Value& content = kept.front()["content"];
        if (content.is_array()) {
            content.insert(content.begin(), json::Value{{"type", "text"}, {"text", std::string(head)}});
        } else {
            std::string text(head);
            text += "\n\n";
            append_text(text, content);
            content = std::move(text);
        }
        return kept;
    }
    std::vector<json::Value> out;
    out.reserve(kept.size() + 1);
    out.push_back(json::Value{{"role", "user"}, {"content", std::string(head)}});
    std::move(kept.begin(), kept.end(), std::back_inserter(out));
    return out;
}

}  // namespace morvellan_server::harness::agent::context
