// The three threads of a session: the reader drains the pty, the exit-wait thread waits for the
// shell, and the output thread batches what they send into text for the session.

#include <condition_variable>
#include <csignal>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "logging/log.h"
#include "logging/thread.h"
#include "terminal/pty/internal/output_queue.h"
#include "terminal/pty/pty.h"

namespace morvellan_server::terminal::pty {
namespace {

constexpr auto kExitGrace = std::chrono::milliseconds(200);
constexpr auto kBatchWindow = std::chrono::milliseconds(8);

using detail::OutputQueue;
using detail::PtyMessage;

// Holds every thread at its start until all have started, so a failed start undoes the others
// before they touch anything.
class StartGate {
public:
    // True when the threads may run.
    bool wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return state_ != State::Waiting; });
        return state_ == State::Go;
    }
    void open(bool go) {
        {
            std::lock_guard lock(mutex_);
            state_ = go ? State::Go : State::Abort;
        }
        changed_.notify_all();
    }

private:
    enum class State { Waiting, Go, Abort };
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Waiting;
};

template <class Body>
void guarded(const char* name, Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        logging::error(kLogTarget, std::string(name) + " threw: " + e.what());
    } catch (...) {
        logging::error(kLogTarget, std::string(name) + " threw");
    }
}

// Sends the output as text: each invalid run as U+FFFD, and a character cut by the end of a read
// held back for the next. Checking here keeps the work off the output thread, which is busier.
void read_output(Reader& reader, OutputQueue& queue) {
    std::string buffer(kReadSize, '\0');
    std::string pending;  // bytes not yet sent: an unfinished character, or a read being repaired
    for (;;) {
        const std::size_t got = reader.read(buffer.data(), buffer.size());
        if (got == 0) break;
        const std::string_view read(buffer.data(), got);
        if (pending.empty()) {
            // The common read, valid up to an unfinished character or to its end, goes as it is.
            const std::size_t whole = detail::text_before_tail(read);
            if (whole != std::string_view::npos) {
                if (whole > 0 && !queue.send_data(read.substr(0, whole))) break;
                pending.assign(read.substr(whole));
                continue;
            }
        }
        pending.append(read);
        const std::string text = detail::take_text(pending, false);
        if (!text.empty() && !queue.send_data(text)) break;
    }
    if (!pending.empty()) {
        const std::string text = detail::take_text(pending, true);
        if (!text.empty()) (void)queue.send_data(text);
    }
    queue.send({PtyMessage::Kind::Eof, {}, std::nullopt});
}

void wait_exit(const ShellChild& child, SessionOutput& session, OutputQueue& queue) {
    const std::optional<std::uint32_t> code = child.wait();
    session.mark_exited();
    queue.send({PtyMessage::Kind::Exit, {}, code});
}

void pump_output(OutputQueue& queue, SessionOutput& session, std::uint32_t session_id) {
    using Clock = OutputQueue::Clock;
    std::string pending;
    bool eof = false;
    bool finished = false;
    std::optional<std::pair<std::optional<std::uint32_t>, Clock::time_point>> exit;
    auto take = [&](PtyMessage& message) {
        switch (message.kind) {
            case PtyMessage::Kind::Data:
                if (pending.empty())
                    pending.swap(message.bytes);
                else
                    pending += message.bytes;
                break;
            case PtyMessage::Kind::Eof: eof = true; break;
            case PtyMessage::Kind::Exit: exit.emplace(message.exit_code, Clock::now()); break;
        }
    };
    for (;;) {
        std::optional<Clock::time_point> deadline;
        if (exit && !finished) deadline = exit->second + kExitGrace;
        PtyMessage message;
        const auto got = queue.receive(message, deadline);
        if (got == OutputQueue::Received::Closed) break;
        if (got == OutputQueue::Received::Message) take(message);
        if (!pending.empty()) {
            const auto until = Clock::now() + kBatchWindow;
            // A batch may pass kBatchSize by at most one read's worth.
            while (pending.size() < kBatchSize) {
                if (queue.receive(message, until, kBatchSize + kReadSize - pending.size(),
                                  kBatchSize - pending.size()) != OutputQueue::Received::Message)
                    break;
                take(message);
            }
            // The reader sends whole text only.
            std::string text;
            text.swap(pending);
            session.output(std::move(text));
        }
        if (exit && !finished && (eof || Clock::now() >= exit->second + kExitGrace)) {
            session.finish(session_id, exit->first);
            finished = true;
        }
    }
    if (!pending.empty()) session.output(std::move(pending));
    if (!finished) session.finish(session_id, exit ? exit->first : std::nullopt);
}

}  // namespace

Status spawn_threads(std::uint32_t session_id, std::shared_ptr<SessionOutput> session, Reader reader,
                     ShellChild child) {
    auto queue = std::make_shared<OutputQueue>(2, kQueuedLimit, kBatchSize);
    auto gate = std::make_shared<StartGate>();
    const system::process::TreeHandle tree = child.tree();
    auto shared_reader = std::make_shared<Reader>(std::move(reader));
    auto shared_child = std::make_shared<ShellChild>(std::move(child));
    std::thread threads[3];
    const std::function<void()> bodies[3] = {
        [gate, queue, shared_reader] {
            if (!gate->wait()) return;
            guarded("pty-read", [&] { read_output(*shared_reader, *queue); });
            queue->sender_done();
        },
        [gate, queue, session, shared_child] {
            if (!gate->wait()) return;
            guarded("pty-wait", [&] { wait_exit(*shared_child, *session, *queue); });
            queue->sender_done();
        },
        [gate, queue, session, session_id] {
            if (!gate->wait()) return;
            guarded("pty-output", [&] { pump_output(*queue, *session, session_id); });
            queue->receiver_done();
        },
    };
    const char* const names[3] = {"pty-read", "pty-wait", "pty-output"};
    for (int i = 0; i < 3; ++i) {
        auto started = logging::start_thread(names[i], kLogTarget, bodies[i]);
        if (started) {
            threads[i] = std::move(*started);
            continue;
        }
        gate->open(false);
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
        tree.signal_tree(SIGKILL);
        return fail("Could not open a terminal: " + started.error());
    }
    gate->open(true);
    for (std::thread& thread : threads) thread.detach();
    return {};
}

}  // namespace morvellan_server::terminal::pty
