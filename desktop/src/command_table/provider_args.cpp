#include "command_table/provider_args.h"

#include "json/codec.h"
#include "json/value.h"

namespace morvellan::command_table {

namespace json = morvellan_server::json;
namespace config = morvellan_server::provider::api::config;

namespace {

template <class T>
Result<T> read_parsed(const Arguments& args, std::string_view key) {
    const Call& call = args.call();
    const std::optional<std::string_view> member = MV_TRY(args.member(key));
    if (!member) return detail::missing_key(call, key);
    const json::Value value = MV_TRY(detail::parse_member(call, key, *member));
    Result<T> read = json::from_value<T>(value);
    if (!read) return Error{invalid_args(key, call.command, read.error())};
    // The parsed value kept the later of a repeated member; its text says it was repeated.
    MV_TRY_WITH(json::from_text<T>(*member),
                [&](Error e) { return Error{invalid_args(key, call.command, e.message)}; });
    return read;
}

}  // namespace

Result<config::ApiProvider> ArgReader<config::ApiProvider>::read(const Arguments& args, std::string_view key) {
    return read_parsed<config::ApiProvider>(args, key);
}

Result<config::KeyChange> ArgReader<config::KeyChange>::read(const Arguments& args, std::string_view key) {
    return read_parsed<config::KeyChange>(args, key);
}

Result<config::ModelsQuery> ArgReader<config::ModelsQuery>::read(const Arguments& args, std::string_view key) {
    return read_parsed<config::ModelsQuery>(args, key);
}

}  // namespace morvellan::command_table
