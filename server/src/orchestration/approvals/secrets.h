// An agent's request for a secret: a private card in the chat's current reply, a wait for the
// user's answer, and only the path of the file holding the secret for the agent. The secret itself
// goes from the answer straight to its file, never into an event, the chat, a log or a result.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "events/event_sink.h"
#include "json/value_fwd.h"
#include "orchestration/turn/runner/registry.h"
#include "persistence/store/store.h"
#include "result.h"
#include "system/channel/one_answer.h"

namespace morvellan_server::orchestration::approvals::secrets {

inline constexpr std::string_view kNoLabel = "Give the secret a label";
inline constexpr std::string_view kTurnGone = "This turn is no longer running";
inline constexpr std::string_view kNotWaiting = "This request is no longer waiting for an answer";
inline constexpr std::string_view kEnterFirst = "Enter the secret first";

struct SecretRequest {
    std::string label;
    std::string reason;
    std::optional<std::string> placeholder;
    std::chrono::milliseconds timeout{600'000};
    bool operator==(const SecretRequest&) const = default;
};

// The tool's arguments: a label (trimmed) is required; a whole non-negative timeoutMs is held to
// 1 s .. 1 h, anything else waits 10 minutes.
Result<SecretRequest> read_request(const json::Value& arguments);

// The saved file's path, or none when the user declined.
using SecretAnswer = std::optional<std::filesystem::path>;
using SecretChannel = system::channel::OneAnswer<SecretAnswer>;

struct SecretWaiter {
    std::string chat_id;
    std::shared_ptr<SecretChannel> answer;
};

// The requests waiting for the user, by approval id; an entry exists exactly while one waits.
struct SecretWaiters {
    std::mutex lock;
    std::map<std::string, SecretWaiter, std::less<>> waiting;
};

// A new channel under the id (one already there is closed and dropped); its receiving end.
std::shared_ptr<SecretChannel> add_waiter(SecretWaiters& waiters, const std::string& approval_id, std::string chat_id);
// Whether the id was there; it is gone afterwards.
bool remove_waiter(SecretWaiters& waiters, std::string_view approval_id);

// How long the wait looks away between its checks, and how long it still waits for an answer that
// was taken just as it gave up. Tests shorten them.
struct SecretWaits {
    std::chrono::milliseconds tick{500};
    std::chrono::milliseconds grace{5'000};
};

struct SecretServices {
    turn::runner::TurnRegistry& turns;
    persistence::store::Store& store;
    events::EventSink events;
    SecretWaiters& waiters;
    SecretWaits waits;
};

using CancelCheck = std::function<bool()>;

// Shows the card in the chat's current reply and waits until the user answers, the caller gives
// up, the turn stops or its agent ends, or the time is up; the tool result for the agent. Fails,
// with no card, without a label or a running turn.
Result<std::string> request_secret(const SecretServices& services, std::string_view chat_id,
                                   const json::Value& arguments, const CancelCheck& cancelled);

// The user's answer for the card: the secret is saved (none declines) and handed to the waiting
// request. An empty secret, or a save that failed, leaves the card waiting.
Status answer_secret(SecretWaiters& waiters, const std::filesystem::path& data_folder, std::string_view chat_id,
                     std::string_view approval_id, std::optional<std::string> secret);

}  // namespace morvellan_server::orchestration::approvals::secrets
