#include "persistence/store/internal/summary_index.h"

#include <algorithm>
#include <utility>

#include "persistence/store/summary.h"
#include "types/approval.h"
#include "types/background_task.h"

namespace morvellan_server::persistence::store {

bool kept_in_summary(const types::Message& m) {
    if (m.status == types::MessageStatus::Streaming || m.queued) return true;
    const bool live_task = std::any_of(m.background.begin(), m.background.end(), [](const types::BackgroundTask& t) {
        return t.status == types::BackgroundTaskStatus::Running || t.status == types::BackgroundTaskStatus::Waiting;
    });
    return live_task || std::any_of(m.approvals.begin(), m.approvals.end(), [](const types::Approval& a) {
               return a.status == types::ApprovalStatus::Pending;
           });
}

SummaryIndex::SummaryIndex(const types::MessageList& messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (kept_in_summary(messages[i])) kept_.push_back(i);
    }
}

SummaryIndex SummaryIndex::changed(const types::MessageList& before, const types::MessageList& after) const {
    const std::vector<std::size_t> fresh = after.unshared_positions(before);
    SummaryIndex out;
    out.kept_.reserve(kept_.size());
    // Both ascending: a kept position stays kept unless its message is new there or it is gone.
    auto next = fresh.begin();
    for (const std::size_t p : kept_) {
        for (; next != fresh.end() && *next < p; ++next) {
            if (kept_in_summary(after[*next])) out.kept_.push_back(*next);
        }
        if (next != fresh.end() && *next == p) continue;
        if (p < after.size()) out.kept_.push_back(p);
    }
    for (; next != fresh.end(); ++next) {
        if (kept_in_summary(after[*next])) out.kept_.push_back(*next);
    }
    return out;
}

void SummaryIndex::note_in_place(const types::MessageList& messages, std::size_t old_size,
                                 std::optional<std::size_t> touched) {
    if (messages.size() < old_size) {
        *this = SummaryIndex(messages);
        return;
    }
    if (touched && *touched < old_size) set(*touched, kept_in_summary(messages[*touched]));
    for (std::size_t i = old_size; i < messages.size(); ++i) set(i, kept_in_summary(messages[i]));
}

void SummaryIndex::set(std::size_t position, bool kept) {
    const auto at = std::lower_bound(kept_.begin(), kept_.end(), position);
    const bool there = at != kept_.end() && *at == position;
    if (kept && !there) kept_.insert(at, position);
    if (!kept && there) kept_.erase(at);
}

void append_summary(std::vector<types::Thread>& out, types::Thread& chat, const std::vector<std::size_t>& kept) {
    struct SetAside {
        explicit SetAside(types::MessageList& list) : slot(list), held(std::move(list)) {}
        ~SetAside() { slot = std::move(held); }
        types::MessageList& slot;
        types::MessageList held;
    } aside(chat.messages);
    types::Thread& summary = out.emplace_back(chat);
    const types::MessageList& all = aside.held;
    summary.messages.reserve(kept.size() + 1);
    for (const std::size_t i : kept) summary.messages.push_back_shared(all, i);
    if (!all.empty() && (kept.empty() || kept.back() + 1 != all.size())) {
        summary.messages.push_back_shared(all, all.size() - 1);
    }
}

types::Thread summarize(const types::Thread& chat) {
    types::Thread copy = chat;
    std::vector<types::Thread> out;
    append_summary(out, copy, SummaryIndex(chat.messages).positions());
    return std::move(out.front());
}

}  // namespace morvellan_server::persistence::store
