#include "orchestration/turn/process/threads.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "logging/log.h"
#include "logging/thread.h"
#include "orchestration/turn/process/log_target.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

std::atomic<std::size_t> running_detached{0};

void run_body(const char* name, const std::function<void()>& body) {
    ::pthread_setname_np(::pthread_self(), name);
    try {
        body();
    } catch (const std::exception& e) {
        logging::error(kLogTarget, std::string(name) + " thread failed: " + e.what());
    } catch (...) {
        logging::error(kLogTarget, std::string(name) + " thread failed");
    }
}

[[noreturn]] void spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

}  // namespace

void spawn_detached(const char* name, std::function<void()> body) {
    running_detached.fetch_add(1);
    // The shared starter names the thread, logs an escaping exception and aborts when no thread
    // can start; only the count of running turn threads is this module's own.
    logging::spawn_detached(name, kLogTarget, [body = std::move(body)] {
        struct Done {
            ~Done() { running_detached.fetch_sub(1); }
        } done;
        body();
    });
}

std::thread spawn_joinable(const char* name, std::function<void()> body) {
    try {
        return std::thread([name, body = std::move(body)] { run_body(name, body); });
    } catch (const std::system_error&) {
        spawn_failed();
    }
}

std::size_t detached_running() { return running_detached.load(); }

}  // namespace morvellan_server::orchestration::turn::process
