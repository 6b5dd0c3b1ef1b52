#include "types/message_list.h"

#include <atomic>
#include <utility>

namespace morvellan_server::types {

MessageList::MessageList(std::initializer_list<Message> messages) {
    slots_.reserve(messages.size());
    for (const Message& m : messages) slots_.push_back(std::make_shared<Message>(m));
}

void MessageList::push_back(Message message) {
    slots_.push_back(std::make_shared<Message>(std::move(message)));
}

void MessageList::push_back(std::shared_ptr<Message> message) {
    slots_.push_back(std::move(message));
}

MessageList::const_iterator MessageList::insert(const_iterator at, Message message) {
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(at.at_), std::make_shared<Message>(std::move(message)));
    return at;
}

MessageList::const_iterator MessageList::erase(const_iterator at) {
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(at.at_));
    return at;
}

MessageList::const_iterator MessageList::erase(const_iterator first, const_iterator last) {
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(first.at_),
                 slots_.begin() + static_cast<std::ptrdiff_t>(last.at_));
    return first;
}

Message& MessageList::edit(std::size_t i) {
    std::shared_ptr<const Message>& slot = slots_[i];
#if !defined(__SANITIZE_THREAD__)
    if (slot.use_count() == 1) {
        // The count is read relaxed; the fence orders this change after the reads another list
        // made before it let go of the message. (The thread checker cannot follow fences, so under
        // it every edit clones.)
        std::atomic_thread_fence(std::memory_order_acquire);
        // Every message is made as a non-const Message, so changing it through this slot is sound.
        return const_cast<Message&>(*slot);
    }
#endif
    auto own = std::make_shared<Message>(*slot);
    Message& out = *own;
    slot = std::move(own);
    return out;
}

bool operator==(const MessageList& a, const MessageList& b) {
    if (a.slots_.size() != b.slots_.size()) return false;
    for (std::size_t i = 0; i < a.slots_.size(); ++i) {
        if (a.slots_[i] != b.slots_[i] && !(*a.slots_[i] == *b.slots_[i])) return false;
    }
    return true;
}

}  // namespace morvellan_server::types

namespace morvellan_server::json {

bool Codec<types::MessageList>::read(Reader& r, types::MessageList& out) {
    out.clear();
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.begin_array()) return false;
    while (r.next_element()) {
        auto m = std::make_shared<types::Message>();
        if (!Codec<types::Message>::read(r, *m)) return false;
        out.push_back(std::move(m));
    }
    return !r.failed();
}

void Codec<types::MessageList>::write(Writer& w, const types::MessageList& v) {
    w.begin_array();
    for (const types::Message& m : v) Codec<types::Message>::write(w, m);
    w.end_array();
}

bool Codec<types::MessageList>::from_value(const Value& v, types::MessageList& out, std::string& err) {
    out.clear();
    if (!v.is_array()) {
        err = invalid_type(v, "a sequence");
        return false;
    }
    out.reserve(v.size());
    for (const auto& e : v) {
        auto m = std::make_shared<types::Message>();
        if (!Codec<types::Message>::from_value(e, *m, err)) return false;
        out.push_back(std::move(m));
    }
    return true;
}

void Codec<types::MessageList>::to_value(const types::MessageList& v, Value& out) {
    out = Value::array();
    for (const types::Message& m : v) {
        out.push_back(Value());
        Codec<types::Message>::to_value(m, out.back());
    }
}

}  // namespace morvellan_server::json
