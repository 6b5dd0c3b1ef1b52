#include "logging/thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "system/os_error.h"

namespace morvellan_server::logging {
namespace {

// Linux keeps 15 bytes of a thread's name and refuses a longer one whole.
constexpr std::size_t kNameBytes = 15;

void run_named(const std::string& name, const std::string& target, const std::function<void()>& body) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, kNameBytes).c_str());
    try {
        body();
    } catch (const std::exception& e) {
        logging::error(target, name + " thread failed: " + e.what());
    } catch (...) {
        logging::error(target, name + " thread failed");
    }
}

[[noreturn]] void spawn_failed() {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
}

}  // namespace

Result<std::thread> start_thread(std::string name, std::string_view target, std::function<void()> body) {
    try {
        return std::thread([name = std::move(name), target = std::string(target), body = std::move(body)] {
            run_named(name, target, body);
        });
    } catch (const std::system_error& e) {
        return system::os_error(e.code().value());
    }
}

std::thread spawn_joinable(std::string name, std::string_view target, std::function<void()> body) {
    auto thread = start_thread(std::move(name), target, std::move(body));
    if (!thread) spawn_failed();
    return std::move(thread).value();
}

void spawn_detached(std::string name, std::string_view target, std::function<void()> body) {
    spawn_joinable(std::move(name), target, std::move(body)).detach();
}

}  // namespace morvellan_server::logging
