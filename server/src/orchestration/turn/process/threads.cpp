#include "orchestration/turn/process/threads.h"

#include <atomic>
#include <utility>

#include "logging/thread.h"
#include "orchestration/turn/process/log_target.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

std::atomic<std::size_t> running_detached{0};

}  // namespace

void spawn_detached(std::string name, std::function<void()> body) {
    running_detached.fetch_add(1);
    logging::spawn_detached(std::move(name), kLogTarget, [body = std::move(body)] {
        struct Done {
            ~Done() { running_detached.fetch_sub(1); }
        } done;
        body();
    });
}

std::size_t detached_running() { return running_detached.load(); }

}  // namespace morvellan_server::orchestration::turn::process
