// Argument readers: each argument is read by its camelCase key into its typed value before a body
// runs. Failures read "invalid args `{key}` for command `{command}`: {cause}".
//
// Scalars, enumerations and lists of them are converted from the parsed member, so their causes are
// the codec's value texts. Records are read from the member's own text, so a repeated member gives
// the duplicate-field text rather than the parsed value's later copy. An optional reader takes an
// absent key and null as none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command_table/call.h"
#include "command_table/page.h"
#include "json/codec.h"
#include "result.h"

namespace morvellan::command_table {

using morvellan_server::Error;
using morvellan_server::Result;
using morvellan_server::Status;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

// The members of a call's arguments object, found in one pass over its text.
class Arguments {
public:
    explicit Arguments(const Call& call);

    const Call& call() const { return call_; }
    // The member's JSON text (a repeated key keeps the later one, as in a parsed value), none when
    // it is absent; the bytes-payload failure for a raw payload.
    Result<std::optional<std::string_view>> member(std::string_view key) const;

private:
    const Call& call_;
    bool bytes_ = false;
    std::string broken_;  // the reader's text when the arguments are not one JSON object
    std::vector<std::pair<std::string, std::string_view>> members_;
};

namespace detail {

Error missing_key(const Call& call, std::string_view key);
bool is_null(std::string_view member);
Result<morvellan_server::json::Value> parse_member(const Call& call, std::string_view key, std::string_view member);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using Element = T;
};

template <class T>
constexpr bool reads_from_text() {
    namespace json = morvellan_server::json;
    if constexpr (json::RecordType<T> || json::UnionType<T>)
        return true;
    else if constexpr (IsVector<T>::value)
        return reads_from_text<typename IsVector<T>::Element>();
    else
        return false;
}

template <class T>
Result<T> convert(const Call& call, std::string_view key, std::string_view member) {
    namespace json = morvellan_server::json;
    if constexpr (reads_from_text<T>()) {
        return MV_TRY_WITH(json::from_text<T>(member),
                           [&](Error e) { return Error{invalid_args(key, call.command, e.message)}; });
    } else {
        const json::Value value = MV_TRY(parse_member(call, key, member));
        T out{};
        std::string cause;
        if (!json::Codec<T>::from_value(value, out, cause)) return Error{invalid_args(key, call.command, cause)};
        return out;
    }
}

}  // namespace detail

template <class T>
struct ArgReader {
    static Result<T> read(const Arguments& args, std::string_view key) {
        const std::optional<std::string_view> member = MV_TRY(args.member(key));
        if (!member) return detail::missing_key(args.call(), key);
        return detail::convert<T>(args.call(), key, *member);
    }
};

template <class T>
struct ArgReader<std::optional<T>> {
    static Result<std::optional<T>> read(const Arguments& args, std::string_view key) {
        const std::optional<std::string_view> member = MV_TRY(args.member(key));
        if (!member || detail::is_null(*member)) return std::optional<T>();
        return std::optional<T>(MV_TRY(detail::convert<T>(args.call(), key, *member)));
    }
};

// "__CHANNEL__:" then an optional "+" and a decimal 32-bit id, bound to the calling page. A string
// of another shape is refused with the shell's channel text, not wrapped.
template <>
struct ArgReader<Channel> {
    static Result<Channel> read(const Arguments& args, std::string_view key);
};

template <class T>
Result<T> read_arg(const Arguments& args, std::string_view key) {
    return ArgReader<T>::read(args, key);
}
// One argument of a call on its own.
template <class T>
Result<T> read_arg(const Call& call, std::string_view key) {
    return ArgReader<T>::read(Arguments(call), key);
}

}  // namespace morvellan::command_table
