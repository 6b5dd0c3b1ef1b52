#include "types/message_list.h"

#include <atomic>
#include <utility>

#include "json/codec.h"

namespace morvellan_server::types {

namespace {

// Whether this pointer is the only one to its object, so the object may change in place. The
// count is read relaxed; the fence orders the change after the reads another holder made before
// it let go. The thread checker cannot follow fences, so under it nothing counts as sole and
// every change clones.
template <class T>
bool sole_owner(const std::shared_ptr<T>& p) {
#if defined(__SANITIZE_THREAD__)
    (void)p;
    return false;
#else
    if (p.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
#endif
}

}  // namespace

MessageList::MessageList(std::initializer_list<Message> messages) {
    reserve(messages.size());
    for (const Message& m : messages) push_slot(std::make_shared<Message>(m));
}

void MessageList::push_back(Message message) { push_slot(std::make_shared<Message>(std::move(message))); }

void MessageList::push_back(std::shared_ptr<Message> message) { push_slot(std::move(message)); }

void MessageList::push_slot(Slot slot) {
    if (size_ % kBlock == 0) {
        blocks_.push_back(std::make_shared<Block>());
    } else {
        own_block(blocks_.size() - 1);
    }
    blocks_.back()->push_back(std::move(slot));
    ++size_;
}

MessageList::Block& MessageList::own_block(std::size_t b) {
    std::shared_ptr<Block>& block = blocks_[b];
    if (!sole_owner(block)) block = std::make_shared<Block>(*block);
    return *block;
}

void MessageList::splice(std::size_t at, std::size_t count, const Slot* added) {
    const std::size_t first_block = at / kBlock;
    std::vector<Slot> tail;
    tail.reserve(size_ - first_block * kBlock + 1);
    for (std::size_t b = first_block; b < blocks_.size(); ++b) {
        for (const Slot& slot : *blocks_[b]) tail.push_back(slot);
    }
    const auto from = tail.begin() + static_cast<std::ptrdiff_t>(at - first_block * kBlock);
    const auto kept = tail.erase(from, from + static_cast<std::ptrdiff_t>(count));
    if (added != nullptr) tail.insert(kept, *added);
    blocks_.resize(first_block);
    size_ = first_block * kBlock;
    for (Slot& slot : tail) push_slot(std::move(slot));
}

MessageList::const_iterator MessageList::insert(const_iterator at, Message message) {
    const Slot slot = std::make_shared<Message>(std::move(message));
    splice(at.at_, 0, &slot);
    return at;
}

MessageList::const_iterator MessageList::erase(const_iterator at) {
    splice(at.at_, 1, nullptr);
    return at;
}

MessageList::const_iterator MessageList::erase(const_iterator first, const_iterator last) {
    if (first != last) splice(first.at_, last.at_ - first.at_, nullptr);
    return first;
}

Message& MessageList::edit(std::size_t i) {
    Slot& slot = own_block(i / kBlock)[i % kBlock];
    // Every message is made as a non-const Message, so changing the sole holder's is sound.
    if (sole_owner(slot)) return const_cast<Message&>(*slot);
    auto own = std::make_shared<Message>(*slot);
    Message& out = *own;
    slot = std::move(own);
    return out;
}

std::vector<std::size_t> MessageList::unshared_positions(const MessageList& other) const {
    std::vector<std::size_t> out;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        if (b < other.blocks_.size() && blocks_[b] == other.blocks_[b]) continue;
        const Block& mine = *blocks_[b];
        const Block* theirs = b < other.blocks_.size() ? other.blocks_[b].get() : nullptr;
        for (std::size_t k = 0; k < mine.size(); ++k) {
            if (theirs == nullptr || k >= theirs->size() || mine[k] != (*theirs)[k]) out.push_back(b * kBlock + k);
        }
    }
    return out;
}

bool operator==(const MessageList& a, const MessageList& b) {
    if (a.size_ != b.size_) return false;
    for (const std::size_t i : a.unshared_positions(b)) {
        if (!(a[i] == b[i])) return false;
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
