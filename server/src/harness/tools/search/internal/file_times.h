// The modification times of many walked files, read by a few worker threads while the walk goes on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvellan_server::harness::tools::search::detail {

// A file's modification time in nanoseconds, read through its folder's descriptor without
// following a link; 0 when it cannot be read.
std::int64_t modified_at(int folder_fd, const char* name);

// Each file is given as it is walked, with a number from 0 up; `times()` then holds its time at
// that number. A time is read through the walk's own folder descriptor (a duplicate of it), so it
// is the time of the file the walk met. The first few files are read at once on the caller's
// thread, where workers would cost more than they save. Not for use from several threads.
class FileTimes {
public:
    FileTimes() = default;
    ~FileTimes();
    FileTimes(const FileTimes&) = delete;
    FileTimes& operator=(const FileTimes&) = delete;

    // The next file: `folder_fd` and `folder_turn` as the walk gives them, `name` followed by a NUL.
    void add(int folder_fd, std::size_t folder_turn, std::string_view name);

    // Waits for every time, then holds them in the order the files came.
    const std::vector<std::int64_t>& times();

private:
    // One folder's files, handed to a worker with a duplicate of the folder's descriptor.
    struct Batch {
        int fd = -1;
        // The number of its first file, and how many it holds.
        std::size_t first = 0;
        std::size_t files = 0;
        // Each followed by a NUL.
        std::string names;
        std::vector<std::int64_t> times;
    };

    void hand_over();
    void start_workers();
    void work();
    void finish();

    std::vector<std::int64_t> times_;
    // The folder of the last file, and how many of its files came so far.
    std::size_t turn_ = SIZE_MAX;
    std::size_t in_turn_ = 0;
    // The batch being filled, for the folder `filling_turn_`; its fd is -1 while none is.
    Batch filling_;
    std::size_t filling_turn_ = 0;
    // The folder whose files are read here: too many descriptors were out when it began.
    std::size_t here_turn_ = SIZE_MAX;

    std::mutex mutex_;
    std::condition_variable ready_;
    // Batches stay where they are once queued; workers take them in turn.
    std::deque<Batch> queued_;
    std::size_t next_ = 0;
    // Duplicate descriptors not yet closed.
    std::size_t open_ = 0;
    bool ended_ = false;
    bool started_ = false;
    bool finished_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace morvellan_server::harness::tools::search::detail
