// Which messages of one stored chat its summary keeps wherever they stand, kept in step with every
// change of the chat, so that listing the chats looks at no other message.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "types/message_list.h"
#include "types/thread.h"

namespace morvellan_server::persistence::store {

class SummaryIndex {
public:
    SummaryIndex() = default;
    // Walks every message.
    explicit SummaryIndex(const types::MessageList& messages);

    // The index of `after`, a changed copy of `before` (the list this index is of). Only the
    // positions whose message is not the same object as before's there are looked at: a message
    // is never changed in place while two lists share it.
    SummaryIndex changed(const types::MessageList& before, const types::MessageList& after) const;

    // After `messages` was changed in place from `old_size` messages: messages appended and the one
    // at `touched` are looked at. A list that shrank is walked again.
    void note_in_place(const types::MessageList& messages, std::size_t old_size, std::optional<std::size_t> touched);

    void clear() { kept_.clear(); }
    // Ascending.
    const std::vector<std::size_t>& positions() const { return kept_; }

    bool operator==(const SummaryIndex&) const = default;

private:
    void set(std::size_t position, bool kept);

    std::vector<std::size_t> kept_;
};

// Appends the summary of `chat` to `out`: its record without messages, then the messages at `kept`
// and the last one, shared with the chat's list. The chat's list is set aside while its record is
// copied and put back before this returns, so nothing of it is copied.
void append_summary(std::vector<types::Thread>& out, types::Thread& chat, const std::vector<std::size_t>& kept);

}  // namespace morvellan_server::persistence::store
