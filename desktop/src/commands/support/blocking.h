// Running a command's blocking work. A task's whole call already runs as one job on the blocking
// pool, so the job runs in place; what it returns, or the failed-job text when it throws, is the
// answer, as for the call's own job.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "command_table/table.h"
#include "result.h"

namespace morvellan::commands::support {

namespace detail {

template <class T>
struct Blocking {
    using Type = morvellan_server::Result<T>;
};
template <>
struct Blocking<void> {
    using Type = morvellan_server::Status;
};
template <class T>
struct Blocking<morvellan_server::Result<T>> {
    using Type = morvellan_server::Result<T>;
};

}  // namespace detail

// `job` owns all it uses (its own reference to the Server, its arguments). Its value or error text
// comes back unchanged; a throw becomes "task N panicked with message "…"" for this call alone.
template <class Job>
auto run_blocking(Job&& job) -> typename detail::Blocking<std::invoke_result_t<Job&>>::Type {
    using Out = std::invoke_result_t<Job&>;
    using Answer = typename detail::Blocking<Out>::Type;
    try {
        if constexpr (std::is_void_v<Out>) {
            job();
            return {};
        } else {
            return Answer(job());
        }
    } catch (const std::exception& e) {
        return morvellan_server::fail(command_table::panicked_here(&e));
    } catch (...) {
        return morvellan_server::fail(command_table::panicked_here(nullptr));
    }
}

}  // namespace morvellan::commands::support
