#include "orchestration/approvals/secrets.h"

#include <algorithm>
#include <utility>

#include "json/value.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/runner/session.h"
#include "secrets/secret_file.h"
#include "system/uuid.h"
#include "types/message.h"
#include "types/thread.h"
#include "utf8/space.h"

namespace morvellan_server::orchestration::approvals::secrets {
namespace {

using Clock = std::chrono::steady_clock;
using types::SecretStatus;

constexpr std::int64_t kMinTimeoutMs = 1'000;
constexpr std::int64_t kMaxTimeoutMs = 3'600'000;
constexpr std::int64_t kDefaultTimeoutMs = 600'000;

std::optional<std::string> trimmed_text(const json::Value& arguments, const char* name) {
    if (!arguments.is_object()) return std::nullopt;
    auto found = arguments.find(name);
    if (found == arguments.end() || !found->is_string()) return std::nullopt;
    return std::string(utf8::trim_space(found->get_ref<const std::string&>()));
}

std::int64_t timeout_ms(const json::Value& arguments) {
    if (!arguments.is_object()) return kDefaultTimeoutMs;
    auto found = arguments.find("timeoutMs");
    if (found == arguments.end()) return kDefaultTimeoutMs;
    // Written with a decimal point or an exponent it is a float, whatever its value.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(kMaxTimeoutMs) ? kMaxTimeoutMs
                                                                 : std::max<std::int64_t>(value, kMinTimeoutMs);
    }
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return std::clamp(found->get<std::int64_t>(), kMinTimeoutMs, kMaxTimeoutMs);
    return kDefaultTimeoutMs;
}

std::optional<std::string> current_reply(const persistence::store::Store& store, std::string_view chat_id) {
    const std::optional<types::Thread> chat = store.find_thread(chat_id);
    if (!chat) return std::nullopt;
    for (std::size_t i = chat->messages.size(); i-- > 0;) {
        if (chat->messages[i].role == types::Role::Assistant) return chat->messages[i].id;
    }
    return std::nullopt;
}

}  // namespace

Result<SecretRequest> read_request(const json::Value& arguments) {
    SecretRequest request;
    request.label = trimmed_text(arguments, "label").value_or("");
    if (request.label.empty()) return fail(std::string(kNoLabel));
    request.reason = trimmed_text(arguments, "reason").value_or("");
    request.placeholder = trimmed_text(arguments, "placeholder");
    if (request.placeholder && request.placeholder->empty()) request.placeholder.reset();
    request.timeout = std::chrono::milliseconds(timeout_ms(arguments));
    return request;
}

std::shared_ptr<SecretChannel> add_waiter(SecretWaiters& waiters, const std::string& approval_id, std::string chat_id) {
    auto channel = std::make_shared<SecretChannel>();
    std::shared_ptr<SecretChannel> replaced;
    {
        std::lock_guard guard(waiters.lock);
        auto [at, added] = waiters.waiting.try_emplace(approval_id);
        if (!added) replaced = std::move(at->second.answer);
        at->second = SecretWaiter{std::move(chat_id), channel};
    }
    if (replaced) replaced->close();
    return channel;
}

bool remove_waiter(SecretWaiters& waiters, std::string_view approval_id) {
    std::lock_guard guard(waiters.lock);
    auto found = waiters.waiting.find(approval_id);
    if (found == waiters.waiting.end()) return false;
    waiters.waiting.erase(found);
    return true;
}

Result<std::string> request_secret(const SecretServices& services, std::string_view chat_id,
                                   const json::Value& arguments, const CancelCheck& cancelled) {
    const SecretRequest request = MV_TRY(read_request(arguments));
    const std::optional<std::string> reply_id = current_reply(services.store, chat_id);
    if (!reply_id) return fail(std::string(kTurnGone));
    // The session is held only to read its two flags.
    const std::shared_ptr<turn::runner::AgentSession> session = services.turns.session(chat_id);
    if (!session) return fail(std::string(kTurnGone));

    types::Approval approval;
    approval.id = system::new_uuid();
    approval.title = request.label;
    approval.detail = request.reason;
    approval.secret = types::Secret{request.placeholder, SecretStatus::Pending};
    const std::string approval_id = approval.id;
    const std::shared_ptr<SecretChannel> channel = add_waiter(services.waiters, approval_id, std::string(chat_id));
    const output::stream::EventTargets targets{services.store, services.events};
    output::stream::record_and_emit(targets, chat_id, events::ApprovalRequested{*reply_id, std::move(approval)});

    const auto deadline = Clock::now() + request.timeout;
    std::optional<SecretAnswer> answer;
    SecretStatus status = SecretStatus::Cancelled;
    for (;;) {
        const SecretChannel::Wait got = channel->wait_until(Clock::now() + services.waits.tick, answer);
        if (got == SecretChannel::Wait::Arrived) break;
        if (got == SecretChannel::Wait::Closed) {
            status = SecretStatus::Cancelled;
            break;
        }
        const bool stopped = (cancelled && cancelled()) || session->cancelled.load() || session->exited->load();
        if (!stopped && Clock::now() < deadline) continue;
        status = stopped ? SecretStatus::Cancelled : SecretStatus::TimedOut;
        // Gone already: answer_secret has taken the entry and is about to send.
        if (!remove_waiter(services.waiters, approval_id) &&
            channel->wait_until(Clock::now() + services.waits.grace, answer) != SecretChannel::Wait::Arrived)
            answer.reset();
        break;
    }
    std::optional<std::filesystem::path> file;
    if (answer) {
        file = std::move(*answer);
        status = file ? SecretStatus::Saved : SecretStatus::Declined;
    }
    output::stream::record_and_emit(targets, chat_id, events::SecretResolved{*reply_id, approval_id, status});
    return morvellan_server::secrets::tool_result(status, file);
}

Status answer_secret(SecretWaiters& waiters, const std::filesystem::path& data_folder, std::string_view chat_id,
                     std::string_view approval_id, std::optional<std::string> secret) {
    std::shared_ptr<SecretChannel> channel;
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard guard(waiters.lock);
        auto found = waiters.waiting.find(approval_id);
        if (found == waiters.waiting.end() || found->second.chat_id != chat_id) return fail(std::string(kNotWaiting));
        if (secret) {
            if (secret->empty()) return fail(std::string(kEnterFirst));
            file = MV_TRY(morvellan_server::secrets::save_secret_file(data_folder, *secret));
        }
        channel = std::move(found->second.answer);
        waiters.waiting.erase(found);
    }
    if (!channel->send(file)) {
        if (file) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
        return fail(std::string(kNotWaiting));
    }
    return {};
}

}  // namespace morvellan_server::orchestration::approvals::secrets
