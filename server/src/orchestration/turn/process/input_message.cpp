#include "orchestration/turn/process/input_message.h"

namespace morvellan_server::orchestration::turn::process {

void MessageQueue::push_back(InputMessage message) {
    std::lock_guard lock(lock_);
    items_.push_back(std::move(message));
}

bool MessageQueue::empty() {
    std::lock_guard lock(lock_);
    return items_.empty();
}

bool MessageQueue::contains(std::string_view id) {
    std::lock_guard lock(lock_);
    return std::any_of(items_.begin(), items_.end(), [&](const InputMessage& m) { return m.id == id; });
}

std::deque<InputMessage> MessageQueue::copy() {
    std::lock_guard lock(lock_);
    return items_;
}

bool MessageQueue::remove(std::string_view id) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(items_.begin(), items_.end(), [&](const InputMessage& m) { return m.id == id; });
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}

void MessageQueue::remove_last(std::string_view id) {
    std::lock_guard lock(lock_);
    auto it = std::find_if(items_.rbegin(), items_.rend(), [&](const InputMessage& m) { return m.id == id; });
    if (it != items_.rend()) items_.erase(std::next(it).base());
}

bool MessageQueue::update(std::string_view id, const std::string& text,
                          const std::vector<types::Attachment>& attachments,
                          const std::vector<provider::api::ImageIn>& images) {
    std::lock_guard lock(lock_);
    for (auto& item : items_) {
        if (item.id != id) continue;
        item.text = text;
        item.attachments = attachments;
        item.images = images;
        return true;
    }
    return false;
}

void MessageQueue::pop_front() {
    std::lock_guard lock(lock_);
    if (!items_.empty()) items_.pop_front();
}

std::optional<InputMessage> MessageQueue::take_front() {
    std::lock_guard lock(lock_);
    if (items_.empty()) return std::nullopt;
    InputMessage oldest = std::move(items_.front());
    items_.pop_front();
    return oldest;
}

std::deque<InputMessage> MessageQueue::take_all() {
    std::deque<InputMessage> taken;
    std::lock_guard lock(lock_);
    taken.swap(items_);
    return taken;
}

bool MessageQueue::clear() {
    std::lock_guard lock(lock_);
    const bool dropped = !items_.empty();
    items_.clear();
    return dropped;
}

}  // namespace morvellan_server::orchestration::turn::process
