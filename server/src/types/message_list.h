// The messages of a chat: a list of shared, immutable messages with the value meaning of a vector.
//
// Copying a list copies pointers, never messages, so a copy of a long chat is cheap and shares
// every message with the original. Reading gives `const Message&`; changing a message goes through
// edit(i), which clones the message first when another list still holds it. Equality is deep (a
// shared message is equal without being compared) and the JSON form is that of a vector.
//
// The pointers sit in shared blocks of kBlock, so a copy costs one pointer per block and a change
// clones only the block it touches: a chat change costs the same at any length.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "json/declare.h"
#include "json/value_fwd.h"
#include "types/message.h"

namespace morvellan_server::types {

class MessageList {
    using Slot = std::shared_ptr<const Message>;
    using Block = std::vector<Slot>;  // every block holds kBlock slots but the last

public:
    using value_type = Message;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using const_reference = const Message&;

    // Random access over the messages, each read as `const Message&`.
    class const_iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Message;
        using difference_type = std::ptrdiff_t;
        using pointer = const Message*;
        using reference = const Message&;

        const_iterator() = default;
        reference operator*() const { return (*list_)[at_]; }
        pointer operator->() const { return &(*list_)[at_]; }
        reference operator[](difference_type n) const { return (*list_)[at_ + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator was = *this;
            ++at_;
            return was;
        }
        const_iterator& operator--() {
            --at_;
            return *this;
        }
        const_iterator operator--(int) {
            const_iterator was = *this;
            --at_;
            return was;
        }
        const_iterator& operator+=(difference_type n) {
            at_ += static_cast<std::size_t>(n);
            return *this;
        }
        const_iterator& operator-=(difference_type n) {
            at_ -= static_cast<std::size_t>(n);
            return *this;
        }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        friend class MessageList;
        const_iterator(const MessageList* list, std::size_t at) : list_(list), at_(at) {}
        const MessageList* list_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;

    MessageList() = default;
    MessageList(std::initializer_list<Message> messages);
    MessageList(const MessageList&) = default;
    MessageList& operator=(const MessageList&) = default;
    // A list moved from is empty.
    MessageList(MessageList&& other) noexcept
        : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
        other.blocks_.clear();
    }
    MessageList& operator=(MessageList&& other) noexcept {
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    static constexpr std::size_t kBlock = 256;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Message& operator[](std::size_t i) const { return *(*blocks_[i / kBlock])[i % kBlock]; }
    const Message& front() const { return (*this)[0]; }
    const Message& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    void push_back(Message message);
    // A message already made on the heap, taken without a copy.
    void push_back(std::shared_ptr<Message> message);
    // Message `i` of `from`, appended as the same object: shared, not copied.
    void push_back_shared(const MessageList& from, std::size_t i) {
        push_slot((*from.blocks_[i / kBlock])[i % kBlock]);
    }
    const_iterator insert(const_iterator at, Message message);
    const_iterator erase(const_iterator at);
    const_iterator erase(const_iterator first, const_iterator last);
    void clear() {
        blocks_.clear();
        size_ = 0;
    }
    void reserve(std::size_t n) { blocks_.reserve((n + kBlock - 1) / kBlock); }

    // The message at `i` for changing, cloned first when another list shares it; the reference is
    // good until the list changes again.
    Message& edit(std::size_t i);
    Message& edit_back() { return edit(size_ - 1); }

    // Whether message `i` of both lists is one object: then it is equal without a comparison.
    // False when either list is shorter.
    bool same_object(std::size_t i, const MessageList& other) const {
        if (i >= size_ || i >= other.size_) return false;
        const std::size_t b = i / kBlock;
        return blocks_[b] == other.blocks_[b] || (*blocks_[b])[i % kBlock] == (*other.blocks_[b])[i % kBlock];
    }
    // The positions whose message is not the same object as `other`'s there (or that `other` lacks),
    // ascending; a block the two share is passed over whole.
    std::vector<std::size_t> unshared_positions(const MessageList& other) const;

    // Deep: the same messages in the same order.
    friend bool operator==(const MessageList& a, const MessageList& b);

private:
    void push_slot(Slot slot);
    // The block for changing, cloned first when another list shares it.
    Block& own_block(std::size_t b);
    // Replaces `count` slots from `at` by `added`; the blocks before `at` stay shared.
    void splice(std::size_t at, std::size_t count, const Slot* added);

    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace morvellan_server::types

namespace morvellan_server::json {

// Written and read exactly as a std::vector<Message>.
template <>
struct Codec<types::MessageList> {
    static bool read(Reader& r, types::MessageList& out);
    static void write(Writer& w, const types::MessageList& v);
    static bool from_value(const Value& v, types::MessageList& out, std::string& err);
    static void to_value(const types::MessageList& v, Value& out);
};

}  // namespace morvellan_server::json
