// Inside the pty module: the messages from the reader and exit-wait threads to the output thread,
// and the split of the bytes read into whole text and an unfinished character.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::terminal::pty::detail {

struct PtyMessage {
    enum class Kind { Data, Eof, Exit };
    Kind kind = Kind::Data;
    std::string bytes;                       // Data: at least 1 byte
    std::optional<std::uint32_t> exit_code;  // Exit
};

// Unbounded for Eof and Exit; a Data sender waits while `limit` bytes or more are queued, since the
// output thread is far slower than a pty. Data joins the last queued Data while that stays within
// `merge_up_to` bytes, so a busy output thread takes a batch as one string, copied once, here.
class OutputQueue {
public:
    using Clock = std::chrono::steady_clock;
    // Full: the next message is Data of more than the room asked for, and stays queued.
    enum class Received { Message, Timeout, Closed, Full };

    OutputQueue(int senders, std::size_t limit, std::size_t merge_up_to = 0)
        : senders_(senders), limit_(limit), merge_up_to_(merge_up_to) {}

    // False once the receiver is gone.
    bool send_data(std::string_view bytes);
    // Never held back.
    void send(PtyMessage message);
    void sender_done();

    // Closed once every sender is done and nothing is left. Before the deadline nothing is taken
    // while less than `want` bytes of Data and nothing else are queued, so a batch gathered from
    // many reads costs the receiver one wake-up, not one a read; at the deadline what is queued goes.
    Received receive(PtyMessage& out, std::optional<Clock::time_point> deadline,
                     std::size_t room = static_cast<std::size_t>(-1), std::size_t want = 0);
    void receiver_done();

    // The most bytes ever queued at once.
    std::size_t peak_queued() const;
    // The `want` of a receiver waiting with a deadline, 0 when none waits, and how often Data woke
    // such a receiver.
    std::size_t waiting_for() const;
    std::size_t batch_wakeups() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<PtyMessage> queue_;
    std::size_t queued_ = 0;
    std::size_t peak_ = 0;
    std::size_t controls_ = 0;  // queued messages that are not Data
    std::size_t wanted_ = 0;    // the waiting receiver's `want`: less Data than this wakes nobody
    std::size_t batch_wakeups_ = 0;
    int senders_;
    bool receiver_gone_ = false;
    const std::size_t limit_;
    const std::size_t merge_up_to_;
};

// The text to hand on from the pending bytes. Before the end of output an unfinished character at
// the end stays pending (also when earlier bytes are invalid); everything else goes, each invalid
// run as U+FFFD.
std::string take_text(std::string& pending, bool eof);

// Where an unfinished character starts at the end of the bytes (their size when none does), when
// all before it is valid; npos when it is not.
std::size_t text_before_tail(std::string_view bytes);

}  // namespace morvellan_server::terminal::pty::detail
