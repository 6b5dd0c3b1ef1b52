#include "terminal/pty/internal/output_queue.h"

#include <algorithm>

#include "utf8/utf8.h"

namespace morvellan_server::terminal::pty::detail {

bool OutputQueue::send_data(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return receiver_gone_ || queued_ < limit_; });
    if (receiver_gone_) return false;
    queued_ += bytes.size();
    peak_ = std::max(peak_, queued_);
    PtyMessage* last = queue_.empty() ? nullptr : &queue_.back();
    if (last != nullptr && last->kind == PtyMessage::Kind::Data && last->bytes.size() + bytes.size() <= merge_up_to_) {
        // Room for the whole batch at the first join: the string grows once.
        if (last->bytes.capacity() < last->bytes.size() + bytes.size()) last->bytes.reserve(merge_up_to_);
        last->bytes.append(bytes);
    } else {
        queue_.push_back({PtyMessage::Kind::Data, std::string(bytes), std::nullopt});
    }
    const bool wake = queued_ >= wanted_;
    if (wake && wanted_ > 0) ++batch_wakeups_;
    lock.unlock();
    if (wake) ready_.notify_one();
    return true;
}

void OutputQueue::send(PtyMessage message) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return;
        if (message.kind != PtyMessage::Kind::Data) ++controls_;
        queue_.push_back(std::move(message));
    }
    ready_.notify_one();
}

void OutputQueue::sender_done() {
    {
        std::lock_guard lock(mutex_);
        --senders_;
    }
    ready_.notify_one();
}

OutputQueue::Received OutputQueue::receive(PtyMessage& out, std::optional<Clock::time_point> deadline, std::size_t room,
                                           std::size_t want) {
    std::unique_lock lock(mutex_);
    // More than the reader may queue would never come.
    want = std::clamp<std::size_t>(want, 1, limit_);
    auto ready = [&] { return (!queue_.empty() && (queued_ >= want || controls_ > 0)) || senders_ == 0; };
    if (deadline) {
        wanted_ = want;
        (void)ready_.wait_until(lock, *deadline, ready);
        wanted_ = 0;
    } else {
        ready_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    }
    if (queue_.empty()) return senders_ == 0 ? Received::Closed : Received::Timeout;
    if (queue_.front().kind == PtyMessage::Kind::Data && queue_.front().bytes.size() > room) return Received::Full;
    out = std::move(queue_.front());
    queue_.pop_front();
    if (out.kind != PtyMessage::Kind::Data) {
        --controls_;
        return Received::Message;
    }
    queued_ -= out.bytes.size();
    lock.unlock();
    space_.notify_one();
    return Received::Message;
}

void OutputQueue::receiver_done() {
    {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
        queued_ = 0;
        controls_ = 0;
    }
    space_.notify_all();
}

std::size_t OutputQueue::peak_queued() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t OutputQueue::waiting_for() const {
    std::lock_guard lock(mutex_);
    return wanted_;
}

std::size_t OutputQueue::batch_wakeups() const {
    std::lock_guard lock(mutex_);
    return batch_wakeups_;
}

std::size_t text_before_tail(std::string_view bytes) {
    const std::size_t tail = bytes.size() - utf8::unfinished_tail(bytes);
    return utf8::is_valid(bytes.substr(0, tail)) ? tail : std::string_view::npos;
}

std::string take_text(std::string& pending, bool eof) {
    const std::size_t keep_from = pending.size() - (eof ? 0 : utf8::unfinished_tail(pending));
    if (keep_from == pending.size() && utf8::is_valid(pending)) {
        // All of it, as it is: handed on whole.
        std::string text;
        text.swap(pending);
        return text;
    }
    std::string text = utf8::is_valid(std::string_view(pending).substr(0, keep_from))
                           ? pending.substr(0, keep_from)
                           : utf8::lossy(std::string_view(pending).substr(0, keep_from));
    pending.erase(0, keep_from);
    return text;
}

}  // namespace morvellan_server::terminal::pty::detail
