#include "logging/thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "logging/log.h"

namespace morvellan_server::logging {

void spawn_detached(const char* name, std::string_view target, std::function<void()> body) {
    try {
        std::thread([name, target = std::string(target), body = std::move(body)] {
            ::pthread_setname_np(::pthread_self(), name);
            try {
                body();
            } catch (const std::exception& e) {
                logging::error(target, std::string(name) + " thread failed: " + e.what());
            } catch (...) {
                logging::error(target, std::string(name) + " thread failed");
            }
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace morvellan_server::logging
