// Readers of the provider commands' record arguments: `provider` and `key` of save_api_provider,
// `query` of fetch_api_models. They read the parsed member, so their texts are a parsed value's (no
// position; a long array refused with its length), and refuse a member repeated inside the record
// as the text reader finds it, which a parsed value would hide.
#pragma once

#include <string_view>

#include "command_table/args.h"
#include "provider/api/config/providers.h"

namespace morvellan::command_table {

template <>
struct ArgReader<morvellan_server::provider::api::config::ApiProvider> {
    static Result<morvellan_server::provider::api::config::ApiProvider> read(const Arguments& args,
                                                                             std::string_view key);
};

template <>
struct ArgReader<morvellan_server::provider::api::config::KeyChange> {
    static Result<morvellan_server::provider::api::config::KeyChange> read(const Arguments& args, std::string_view key);
};

template <>
struct ArgReader<morvellan_server::provider::api::config::ModelsQuery> {
    static Result<morvellan_server::provider::api::config::ModelsQuery> read(const Arguments& args,
                                                                             std::string_view key);
};

}  // namespace morvellan::command_table
