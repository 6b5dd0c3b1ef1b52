#include "harness/tools/search/internal/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "harness/tools/search.h"
#include "logging/thread.h"

namespace morvellan_server::harness::tools::search::detail {
namespace {

// Starting a worker costs about as much as reading this many times.
constexpr std::size_t kReadHereUpTo = 256;
// The first files of each folder are read here: a folder with few costs less so than handed over.
constexpr std::size_t kHereInEachFolder = 8;
// A large folder is cut into batches of this many, so that it still spreads over the workers and
// none of them holds the end back for long.
constexpr std::size_t kBatchFiles = 128;
// Duplicate descriptors out at once; past it a folder's times are read on the caller's thread.
constexpr std::size_t kMaxOpen = 32;
constexpr unsigned kMaxWorkers = 3;

}  // namespace

std::int64_t modified_at(int folder_fd, const char* name) {
    struct stat info {};
    if (::fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

FileTimes::~FileTimes() {
    if (filling_.fd >= 0) ::close(filling_.fd);
    finish();
}

void FileTimes::add(int folder_fd, std::size_t folder_turn, std::string_view name) {
    const std::size_t index = times_.size();
    times_.push_back(0);
    if (folder_turn != turn_) {
        turn_ = folder_turn;
        in_turn_ = 0;
    }
    const bool early_in_folder = in_turn_++ < kHereInEachFolder;
    if (index < kReadHereUpTo || early_in_folder || folder_turn == here_turn_) {
        times_[index] = modified_at(folder_fd, name.data());
        return;
    }
    if (filling_.fd >= 0 && (filling_turn_ != folder_turn || filling_.files == kBatchFiles)) {
        hand_over();
        start_workers();
    }
    if (filling_.fd < 0) {
        bool reserved = false;
        {
            std::lock_guard lock(mutex_);
            if (open_ < kMaxOpen) {
                ++open_;
                reserved = true;
            }
        }
        const int fd = reserved ? ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0) {
            if (reserved) {
                std::lock_guard lock(mutex_);
                --open_;
            }
            here_turn_ = folder_turn;
            times_[index] = modified_at(folder_fd, name.data());
            return;
        }
        filling_.fd = fd;
        filling_.first = index;
        filling_turn_ = folder_turn;
    }
    filling_.names.append(name);
    filling_.names.push_back('\0');
    ++filling_.files;
}

const std::vector<std::int64_t>& FileTimes::times() {
    // The last batch is read here: no worker is started for it alone.
    if (filling_.fd >= 0) hand_over();
    finish();
    for (const Batch& batch : queued_)
        std::copy(batch.times.begin(), batch.times.end(), times_.begin() + std::ptrdiff_t(batch.first));
    return times_;
}

void FileTimes::hand_over() {
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(filling_));
    }
    filling_ = Batch{};
    ready_.notify_one();
}

void FileTimes::start_workers() {
    if (std::exchange(started_, true)) return;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned count = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxWorkers);
    for (unsigned i = 0; i < count; ++i) {
        auto worker = logging::start_thread("glob times", kLogTarget, [this] { work(); });
        // Whatever no worker takes, finish() reads on the caller's thread.
        if (!worker) break;
        workers_.push_back(std::move(worker).value());
    }
}

void FileTimes::work() {
    for (;;) {
        Batch* batch = nullptr;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return next_ < queued_.size() || ended_; });
            if (next_ == queued_.size()) return;
            // Queued batches never move, so the batch is read and written without the lock.
            batch = &queued_[next_++];
        }
        batch->times.reserve(batch->files);
        for (const char* name = batch->names.data(); batch->times.size() < batch->files; name += std::strlen(name) + 1)
            batch->times.push_back(modified_at(batch->fd, name));
        ::close(batch->fd);
        std::lock_guard lock(mutex_);
        --open_;
    }
}

void FileTimes::finish() {
    if (std::exchange(finished_, true)) return;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ready_.notify_all();
    work();
    for (std::thread& worker : workers_) worker.join();
}

}  // namespace morvellan_server::harness::tools::search::detail
