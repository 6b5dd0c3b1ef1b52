// Approval cards: the requests an agent makes in its own output, screened against the permission
// rules and answered at once or shown to the user, and the answers that later reach the agent,
// the waiting permission hook or only the stored chat.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "json/value_fwd.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/upward.h"
#include "permissions/call.h"
#include "permissions/decide.h"
#include "persistence/store/store.h"
#include "provider/parsed/parsed_event.h"
#include "result.h"
#include "types/agent_kind.h"
#include "types/approval.h"
#include "types/message_list.h"

namespace morvellan_server::orchestration::approvals {

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::approvals";
inline constexpr std::string_view kAlreadyAnswered = "This request was already answered";

// What the approvals work on: the server's members, by reference.
struct ApprovalServices {
    turn::runner::TurnRegistry& turns;
    persistence::store::Store& store;
    events::EventSink events;
    // Sends the chat road's answers as the person's message.
    std::shared_ptr<turn::Upward> upward;
};

// One answer to one approval.
struct ApprovalAnswer {
    std::optional<settings::RuleRef> rule;
    std::string approval_id;
    types::Answers answers;
    bool allow = false;
};

// The chat's project and the settings, as stored now.
permissions::RuleSource rule_source(persistence::store::Store& store, std::string_view chat_id);

// The line that answers the agent's request, by the kind's table entry; empty for a kind that
// takes no answer of its own.
std::string answer_line(types::AgentKind kind, const json::Value& request, bool allow, const types::Answers& answers);

// The reader's step for every parsed event: a permission check the hook verdict passes is answered
// allow and dropped; one it asks about or denies goes on as an approval request. Any other event
// is returned as it is.
std::optional<provider::parsed::ParsedEvent> screen_request(turn::runner::AgentSession& session,
                                                            provider::parsed::ParsedEvent event);

// An approval request from the agent's output: allowed at once by an earlier yes through the hook,
// decided at once by a rule (a decided card), or entered as pending and shown to the user after
// the buffered reasoning and text. Runs on the reader thread.
void request_approval(turn::runner::AgentSession& session, output::stream::TurnContext& turn,
                      output::stream::ReplyBuffers& buffers, provider::parsed::ApprovalRequest request);

// Delivers the answer: to the waiting hook request or the agent when a live entry holds the
// approval (taken out under lock first, so at most once), else through the stored chat alone.
Status apply_answer(ApprovalServices& services, std::string_view chat_id, ApprovalAnswer answer, bool by_rule);

// The stored chat's road: kAlreadyAnswered when no such approval is pending there; an allow with
// answered questions first sends them as the person's message.
Status record_answer_in_chat(ApprovalServices& services, std::string_view chat_id, std::string_view approval_id,
                             bool allow, const types::Answers& answers, const std::optional<settings::RuleRef>& rule,
                             bool by_rule);

struct PendingFound {
    std::string message_id;
    std::vector<types::Question> questions;
};

// The first pending approval with the id, in order; secret cards are not answered here.
std::optional<PendingFound> find_pending_approval(const types::MessageList& messages, std::string_view approval_id);

}  // namespace morvellan_server::orchestration::approvals
