// A call that may block on a FIFO standing in for a file, run on a worker and waited on with a
// generous bound; a call still blocked then is let go, so the test fails rather than hangs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace morvellan_test {

inline constexpr std::chrono::seconds kFifoHangGuard{30};

// True when `call` returned within kFifoHangGuard. Otherwise the FIFO gets writers that close at
// once until the call returns (a blocked open then returns, and its reads meet the end), and the
// worker is joined before the answer.
inline bool returns_despite_fifo(const std::filesystem::path& fifo, const std::function<void()>& call) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread worker([&] {
        call();
        done.set_value();
    });
    const bool prompt = finished.wait_for(kFifoHangGuard) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    worker.join();
    return prompt;
}

}  // namespace morvellan_test
