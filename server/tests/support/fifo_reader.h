// A FIFO in place of a file: a writer that opens it blocks until `start` opens the reading end,
// so a test can hold a log writer still; `finish` gives back everything written to it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

namespace morvellan_test {

class FifoReader {
public:
    explicit FifoReader(std::filesystem::path path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    ~FifoReader() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
    }

    // Opens the reading end and drains it on a thread of its own.
    void start() {
        reader_ = std::thread([this] {
            // Not blocking: the writer may come later, and reads until then see no writer.
            const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return;
            char buffer[65'536];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 10);
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    text_.append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 && done_) {
                    break;
                } else if (got == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            ::close(fd);
        });
    }

    // Call once the writer has closed its end for good: the rest is read, the thread joined.
    std::string finish() {
        done_ = true;
        if (reader_.joinable()) reader_.join();
        return text_;
    }

private:
    std::filesystem::path path_;
    std::atomic<bool> done_{false};
    std::thread reader_;
    std::string text_;
};

}  // namespace morvellan_test
