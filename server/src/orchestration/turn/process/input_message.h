// A user message handed to a live agent: the element of a turn's steering queue and queued list.
#pragma once

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/api/image_in.h"
#include "system/ranked_mutex.h"
#include "types/attachment.h"

namespace morvellan_server::orchestration::turn::process {

struct InputMessage {
    std::string id;
    std::string text;
    std::vector<types::Attachment> attachments;
    std::vector<provider::api::ImageIn> images;  // the image attachments' contents
    bool operator==(const InputMessage&) const = default;
};

// The messages' ids, in order.
inline std::vector<std::string> ids_of(const std::deque<InputMessage>& messages) {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    for (const auto& message : messages) ids.push_back(message.id);
    return ids;
}

// First in, first out, behind its own lock, of the rank its owner gives it. Each operation holds
// the lock for its own length only; `send_out` also while its callback runs.
class MessageQueue {
public:
    explicit MessageQueue(system::LockRank rank) : lock_(rank) {}
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    void push_back(InputMessage message);
    bool empty();
    bool contains(std::string_view id);
    // A copy of the messages, in order.
    std::deque<InputMessage> copy();
    // True when the first message with the id was there and was taken out.
    bool remove(std::string_view id);
    // Takes out the last message with the id: the one a refused write put there.
    void remove_last(std::string_view id);
    // True when the first message with the id was there and has the new contents.
    bool update(std::string_view id, const std::string& text, const std::vector<types::Attachment>& attachments,
                const std::vector<provider::api::ImageIn>& images);
    // Drops the oldest message, if any.
    void pop_front();
    // The oldest message, taken out.
    std::optional<InputMessage> take_front();
    // Every message, taken out.
    std::deque<InputMessage> take_all();
    // True when a message was dropped.
    bool clear();
    // Runs `before` and adds the message, both under the lock, when the queue is empty; false
    // when it holds a message.
    template <class Before>
    bool push_if_empty(InputMessage message, Before&& before);
    // Takes the first message with the id out and hands it to `send`, under the lock; when `send`
    // returns false the message goes back to its place. False when the queue does not hold it.
    template <class Send>
    bool send_out(std::string_view id, Send&& send);

private:
    system::RankedMutex lock_;
    std::deque<InputMessage> items_;
};

template <class Before>
bool MessageQueue::push_if_empty(InputMessage message, Before&& before) {
    std::lock_guard lock(lock_);
    if (!items_.empty()) return false;
    before();
    items_.push_back(std::move(message));
    return true;
}

template <class Send>
bool MessageQueue::send_out(std::string_view id, Send&& send) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InputMessage& m) { return m.id == id; });
    if (it == items_.end()) return false;
    const auto position = std::distance(items_.begin(), it);
    InputMessage message = std::move(*it);
    items_.erase(it);
    if (send(std::as_const(message))) return true;
    items_.insert(items_.begin() + position, std::move(message));
    return false;
}

}  // namespace morvellan_server::orchestration::turn::process
