#include "persistence/store/changes_stream.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"
#include "persistence/threads/message_rows.h"
#include "persistence/threads/thread_rows.h"

namespace morvellan_server::persistence::store {

std::optional<std::size_t> position_from_end(const types::MessageList& messages, std::string_view id) {
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].id == id) return i;
    }
    return std::nullopt;
}

namespace {

#ifndef NDEBUG
// A copy of the chat's own fields, for checking what an event changed. The messages are set aside
// meanwhile, so no message comes to be shared (and cloned by the next edit).
types::Thread without_messages(types::Thread& chat) {
    types::MessageList messages = std::move(chat.messages);
    types::Thread fields = chat;
    chat.messages = std::move(messages);
    return fields;
}

std::optional<types::Message> copy_of(const types::MessageList& messages, const std::optional<std::string_view>& id) {
    if (!id) return std::nullopt;
    const auto at = position_from_end(messages, *id);
    return at ? std::optional<types::Message>(messages[*at]) : std::nullopt;
}

// The two differ only in the listed columns (and in what no row holds).
bool same_but(const types::Message& a, const types::Message& b, threads::MessageColumns columns) {
    using C = threads::MessageColumn;
    const auto same = [&](C column, bool equal) {
        return equal || (columns & static_cast<threads::MessageColumns>(column)) != 0;
    };
    return a.id == b.id && a.role == b.role && a.createdAt == b.createdAt && same(C::Text, a.text == b.text) &&
           same(C::Status, a.status == b.status) && same(C::Tools, a.tools == b.tools) &&
           same(C::Plan, a.plan == b.plan) && same(C::Files, a.files == b.files) &&
           same(C::Error, a.error == b.error) && same(C::Approvals, a.approvals == b.approvals) &&
           same(C::Attachments, a.attachments == b.attachments) && same(C::Steer, a.steer == b.steer) &&
           same(C::FinishedAt, a.finishedAt == b.finishedAt) && same(C::Usage, a.usage == b.usage) &&
           same(C::Queued, a.queued == b.queued) && same(C::Parts, a.parts == b.parts) &&
           same(C::CutOff, a.cutOff == b.cutOff) && same(C::Refusal, a.refusal == b.refusal) &&
           same(C::Turn, a.turn == b.turn) && same(C::Checks, a.checks == b.checks);
}
#endif

}  // namespace

Status Store::save_stream_update(std::string_view id, const StreamTarget& target,
                                 const std::function<void(types::Thread&)>& apply) {
    if (target.removes_message) return update_thread(id, apply);
    std::lock_guard guard(lock_);
    Stored* found = find_locked(id);
    if (found == nullptr) return {};
    types::Thread& stored = found->chat;
    const std::size_t count = stored.messages.size();
#ifndef NDEBUG
    const types::Thread fields_before = without_messages(stored);
    const std::optional<types::Message> message_before = copy_of(stored.messages, target.message_id);
#endif
    apply(stored);
    assert((target.chat_row || without_messages(stored) == fields_before) && "apply changed the chat's own fields");
    const std::optional<std::size_t> position =
        target.message_id ? position_from_end(stored.messages, *target.message_id) : std::nullopt;
    assert((!message_before || !position || same_but(*message_before, stored.messages[*position], target.columns)) &&
           "apply changed a column the event does not list");
    found->kept.note_in_place(stored.messages, count, position);
    assert(found->kept == SummaryIndex(stored.messages) && "apply changed a message it does not name");

    // After a failed write memory may hold more than the rows: the next writes of them are whole.
    const bool chat_row = target.chat_row || found->row_behind;
    const types::Message* message = position ? &stored.messages[*position] : nullptr;
    std::vector<std::string>& behind = found->messages_behind;
    const auto behind_at = message ? std::find(behind.begin(), behind.end(), message->id) : behind.end();
    const bool whole = message != nullptr && (*position >= count || behind_at != behind.end() ||
                                              target.columns == threads::kAllMessageColumns);
    const bool message_row = whole || (message != nullptr && target.columns != 0);
    if (!chat_row && !message_row) return {};
    const Status written = in_transaction(connection_, [&](sqlite::Transaction& tx) -> Status {
        if (chat_row) MV_TRY(threads::upsert_thread(tx, stored));
        if (!message_row) return {};
        if (!whole) {
            const bool in_place = MV_TRY(threads::update_message_columns(tx, *position, *message, target.columns));
            if (in_place) return {};
        }
        return threads::upsert_message(tx, stored.id, *position, *message,
                                       whole ? threads::InPlace::Maybe : threads::InPlace::No);
    });
    found->row_behind = !written;
    if (!written && message != nullptr && behind_at == behind.end()) behind.push_back(message->id);
    if (written && message_row && behind_at != behind.end()) behind.erase(behind_at);
    return written;
}

}  // namespace morvellan_server::persistence::store
