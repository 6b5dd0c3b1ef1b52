#include "panic/panic.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "logging/app_log.h"
#include "logging/log.h"

namespace morvellan::panic {
namespace {

std::terminate_handler previous = nullptr;

std::string describe(std::exception_ptr current) {
    if (!current) return "terminate called without an active exception";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

[[noreturn]] void on_terminate() {
    if (morvellan_server::logging::enabled(morvellan_server::logging::LogLevel::Error)) {
        morvellan_server::logging::error(kLogTarget, "panic: " + describe(std::current_exception()));
        morvellan_server::logging::flush_all();
    }
    if (previous) previous();
    std::abort();
}

}  // namespace

void install_panic_hook() {
    std::terminate_handler before = std::set_terminate(on_terminate);
    if (before != on_terminate) previous = before;
}

}  // namespace morvellan::panic
