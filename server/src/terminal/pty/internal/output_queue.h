// Inside the pty module: the messages from the reader and exit-wait threads to the output thread,
// and the batch split of pending output bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace morvellan_server::terminal::pty::detail {

struct PtyMessage {
    enum class Kind { Data, Eof, Exit };
    Kind kind = Kind::Data;
    std::string bytes;                       // Data: 1 to kReadSize bytes
    std::optional<std::uint32_t> exit_code;  // Exit
};

// Unbounded for Eof and Exit; a Data sender waits while `limit` bytes or more are queued, since the
// output thread is far slower than a pty.
class OutputQueue {
public:
    using Clock = std::chrono::steady_clock;
    enum class Received { Message, Timeout, Closed };

    OutputQueue(int senders, std::size_t limit) : senders_(senders), limit_(limit) {}

    // False once the receiver is gone.
    bool send_data(std::string bytes);
    // Never held back.
    void send(PtyMessage message);
    void sender_done();

    // Closed once every sender is done and nothing is left.
    Received receive(PtyMessage& out, std::optional<Clock::time_point> deadline);
    void receiver_done();

    // The most bytes ever queued at once.
    std::size_t peak_queued() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<PtyMessage> queue_;
    std::size_t queued_ = 0;
    std::size_t peak_ = 0;
    int senders_;
    bool receiver_gone_ = false;
    const std::size_t limit_;
};

// The text to hand on from the pending bytes. Before the end of output an unfinished character at
// the end stays pending (also when earlier bytes are invalid); everything else goes, each invalid
// run as U+FFFD.
std::string take_text(std::string& pending, bool eof);

}  // namespace morvellan_server::terminal::pty::detail
