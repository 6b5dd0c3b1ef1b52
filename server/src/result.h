// The one result type of the project: a value, or an error carrying one human-readable sentence.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace morvellan_server {

struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(state_).message; }
    Error take_error() && { return std::get<1>(std::move(state_)); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return error_.message; }
    Error take_error() && { return std::move(error_); }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Error fail(std::string message) { return Error{std::move(message)}; }

namespace detail {
// The value of a successful result, moved out; nothing for a Status.
template <class T>
T take_value(Result<T>&& r) {
    return std::move(r).value();
}
inline void take_value(Status&&) {}
}  // namespace detail

}  // namespace morvellan_server

// Passing an error up. `MV_TRY(expr)` evaluates a Result or Status: on failure the enclosing function
// returns its error, otherwise the expression yields the value (nothing for a Status).
// `MV_TRY_WITH(expr, map)` first hands the error to `map` (Error -> Error), to add context.
// Statement expressions are a GCC/Clang extension; `__extension__` keeps -Wpedantic quiet.
#define MV_TRY(expr)                                                        \
    __extension__({                                                         \
        auto mv_try_result_ = (expr);                                       \
        if (!mv_try_result_) return std::move(mv_try_result_).take_error(); \
        ::morvellan_server::detail::take_value(std::move(mv_try_result_));  \
    })

#define MV_TRY_WITH(expr, map)                                                     \
    __extension__({                                                                \
        auto mv_try_result_ = (expr);                                              \
        if (!mv_try_result_) return (map)(std::move(mv_try_result_).take_error()); \
        ::morvellan_server::detail::take_value(std::move(mv_try_result_));         \
    })
