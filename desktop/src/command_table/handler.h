// How a handler is declared: the state and arguments it reads, in order, then its body.
//
//     table.set_body("rename_thread", handler(state<Server>("server"), arg<std::string>("id"),
//                                             arg<std::string>("title"),
//                                             [](const std::shared_ptr<Server>& s, const std::string& id,
//                                                const std::string& title) {
//                                                 return threads::ops::rename_thread(*s, id, title);  // Status
//                                             }));
//
// The first failing read answers the call and the body does not run. The body's outcome answers
// it: nothing or an ok Status gives null, a value its JSON form, an error its text unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "command_table/args.h"
#include "command_table/call.h"
#include "json/codec.h"

namespace morvellan::command_table {

// Reads, runs the body and answers through the call's resolver.
using Handler = std::function<void(Call&)>;

// "state not managed for field `{name}` on command `{command}`. …"
std::string state_not_managed(std::string_view name, std::string_view command);

template <class T>
struct StateParam {
    using Value = std::shared_ptr<T>;
    std::string_view name;
    Result<Value> read(const Call& call, const Arguments&) const {
        if (auto object = call.view.app.state().get<T>()) return object;
        return Error{state_not_managed(name, call.command)};
    }
};

template <class T>
struct ArgParam {
    using Value = T;
    std::string_view key;
    Result<T> read(const Call&, const Arguments& args) const { return read_arg<T>(args, key); }
};

struct AppParam {
    using Value = AppHandle;
    Result<AppHandle> read(const Call& call, const Arguments&) const { return call.view.app; }
};

// The calling view itself: its window label and page.
struct ViewParam {
    using Value = View;
    Result<View> read(const Call& call, const Arguments&) const { return call.view; }
};

// Managed state of type T, named `name` in texts ("server", "updates").
template <class T>
StateParam<T> state(std::string_view name) {
    return {name};
}
template <class T>
ArgParam<T> arg(std::string_view key) {
    return {key};
}
inline AppParam app() { return {}; }
inline ViewParam calling_view() { return {}; }

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class T>
void resolve_value(const Resolver& resolver, const T& value) {
    resolver.resolve(morvellan_server::json::to_text(value));
}

template <class R>
void answer(const Resolver& resolver, R&& outcome) {
    using Out = std::decay_t<R>;
    if constexpr (std::is_same_v<Out, Status>) {
        if (outcome)
            resolver.resolve("null");
        else
            resolver.reject(outcome.error());
    } else if constexpr (IsResult<Out>::value) {
        if (outcome)
            resolve_value(resolver, outcome.value());
        else
            resolver.reject(outcome.error());
    } else {
        resolve_value(resolver, outcome);
    }
}

template <class P>
bool read_into(const P& param, const Call& call, const Arguments& args, std::optional<typename P::Value>& slot,
               std::string& failure) {
    Result<typename P::Value> r = param.read(call, args);
    if (!r) {
        failure = r.error();
        return false;
    }
    slot.emplace(std::move(r).value());
    return true;
}

template <class Body, class... Params>
struct Bound {
    std::tuple<Params...> params;
    Body body;

    void operator()(Call& call) const { run(call, std::index_sequence_for<Params...>{}); }

    template <std::size_t... I>
    void run(Call& call, std::index_sequence<I...>) const {
        const Arguments args(call);
        std::tuple<std::optional<typename Params::Value>...> values;
        std::string failure;
        const bool read = (read_into(std::get<I>(params), call, args, std::get<I>(values), failure) && ...);
        if (!read) {
            call.resolver.reject(failure);
            return;
        }
        using Out = std::invoke_result_t<const Body&, typename Params::Value&&...>;
        if constexpr (std::is_void_v<Out>) {
            std::invoke(body, std::move(*std::get<I>(values))...);
            call.resolver.resolve("null");
        } else {
            answer(call.resolver, std::invoke(body, std::move(*std::get<I>(values))...));
        }
    }
};

template <class Tuple, std::size_t... I>
Handler bind(Tuple&& items, std::index_sequence<I...>) {
    constexpr std::size_t last = std::tuple_size_v<std::decay_t<Tuple>> - 1;
    using Body = std::decay_t<std::tuple_element_t<last, std::decay_t<Tuple>>>;
    return Bound<Body, std::decay_t<std::tuple_element_t<I, std::decay_t<Tuple>>>...>{
        {std::get<I>(std::forward<Tuple>(items))...}, std::get<last>(std::forward<Tuple>(items))};
}

}  // namespace detail

// handler(params..., body): the parameters in their declared order, the body last.
template <class... Items>
Handler handler(Items&&... items) {
    static_assert(sizeof...(Items) >= 1, "a handler needs a body");
    return detail::bind(std::forward_as_tuple(std::forward<Items>(items)...),
                        std::make_index_sequence<sizeof...(Items) - 1>{});
}

// A command whose body has not landed: "{command} is not available yet".
Handler not_available_yet();

}  // namespace morvellan::command_table
