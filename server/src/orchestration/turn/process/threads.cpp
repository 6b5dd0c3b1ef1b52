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

Status start_detached(std::string name, std::function<void()> body) {
    running_detached.fetch_add(1);
    auto thread = logging::start_thread(std::move(name), kLogTarget, [body = std::move(body)] {
        struct Done {
            ~Done() { running_detached.fetch_sub(1); }
        } done;
        body();
    });
    if (!thread) {
        running_detached.fetch_sub(1);
        return fail(thread.error());
    }
    thread->detach();
    return {};
}

std::size_t detached_running() { return running_detached.load(); }

}  // namespace morvellan_server::orchestration::turn::process
