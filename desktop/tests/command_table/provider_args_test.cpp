#include "command_table/provider_args.h"

#include <gtest/gtest.h>

#include <string>

#include "command_table/calls.h"
#include "json/codec.h"

namespace morvellan::command_table {
namespace {

namespace json = morvellan_server::json;
namespace config = morvellan_server::provider::api::config;

template <class T>
std::string outcome(const Call& call, const std::string& key) {
    auto r = read_arg<T>(call, key);
    if (!r) return "error: " + r.error();
    return json::to_text(*r);
}

struct Case {
    std::string (*read)(const Call&, const std::string&);
    std::string command, key, args, want;
};

constexpr const char* kMinimal =
    R"({"id":"p","name":"P","preset":"custom","baseUrl":"u","enabled":true,"models":[],"headers":[],)"
    R"("keyEnv":null,"keyStore":null,"logo":null,"systemPrompt":""})";

TEST(ProviderArgs, Readers) {
    const auto provider = outcome<config::ApiProvider>;
    const auto key = outcome<config::KeyChange>;
    const auto query = outcome<config::ModelsQuery>;
    const Case cases[] = {
        {provider, "save_api_provider", "provider", R"({"provider":{"id":"p","name":"P","baseUrl":"u","hasKey":true}})",
         kMinimal},
        {provider, "save_api_provider", "provider", R"({"provider":["p","P","custom","u"]})", kMinimal},
        {provider, "save_api_provider", "provider", R"({"key":{"action":"keep"}})",
         "error: invalid args `provider` for command `save_api_provider`: command save_api_provider missing required "
         "key provider"},
        {provider, "save_api_provider", "provider", R"({"provider":["p","P"]})",
         "error: invalid args `provider` for command `save_api_provider`: invalid length 3, expected struct "
         "ApiProvider with 11 elements"},
        {provider, "save_api_provider", "provider",
         R"({"provider":["p","P","custom","u",true,[],[],null,null,null,"",1]})",
         "error: invalid args `provider` for command `save_api_provider`: invalid length 12, expected fewer elements "
         "in array"},
        {provider, "save_api_provider", "provider",
         R"({"provider":{"id":"p","name":"P","baseUrl":"u","enabled":null}})",
         "error: invalid args `provider` for command `save_api_provider`: invalid type: null, expected a boolean"},
        {provider, "save_api_provider", "provider",
         R"({"provider":{"id":"p","name":"P","baseUrl":"u","models":[],"models":[]}})",
         "error: invalid args `provider` for command `save_api_provider`: duplicate field `models` at line 1 column "
         "55"},
        {provider, "save_api_provider", "provider", R"({"provider":{"id":"p","name":"P","baseUrl":"u")",
         "error: invalid args `provider` for command `save_api_provider`: EOF while parsing an object at line 1 "
         "column 46"},
        {key, "save_api_provider", "key", R"({"key":{"action":"set","key":"sk"}})", R"({"action":"set","key":"sk"})"},
        {key, "save_api_provider", "key", R"({"key":{"action":"keep","key":"sk"}})", R"({"action":"keep"})"},
        {key, "save_api_provider", "key", R"({"provider":{}})",
         "error: invalid args `key` for command `save_api_provider`: command save_api_provider missing required key "
         "key"},
        {key, "save_api_provider", "key", R"({"key":{"action":"drop"}})",
         "error: invalid args `key` for command `save_api_provider`: unknown variant `drop`, expected one of `keep`, "
         "`set`, `clear`"},
        {key, "save_api_provider", "key", R"({"key":{"action":"set"}})",
         "error: invalid args `key` for command `save_api_provider`: missing field `key`"},
        {key, "save_api_provider", "key", R"({"key":["set"]})",
         "error: invalid args `key` for command `save_api_provider`: invalid length 0, expected struct variant "
         "KeyChange::Set with 1 element"},
        {key, "save_api_provider", "key", R"({"key":null})",
         "error: invalid args `key` for command `save_api_provider`: invalid type: null, expected internally tagged "
         "enum KeyChange"},
        {key, "save_api_provider", "key", R"({"key":{"action":"keep","action":"clear"}})",
         "error: invalid args `key` for command `save_api_provider`: duplicate field `action` at line 1 column 25"},
        {query, "fetch_api_models", "query", R"({"query":{"baseUrl":"u","providerId":"p"}})",
         R"({"baseUrl":"u","headers":[],"key":null,"keyEnv":null,"providerId":"p"})"},
        {query, "fetch_api_models", "query", R"({})",
         "error: invalid args `query` for command `fetch_api_models`: command fetch_api_models missing required key "
         "query"},
        {query, "fetch_api_models", "query", R"({"query":{"headers":[]}})",
         "error: invalid args `query` for command `fetch_api_models`: missing field `baseUrl`"},
        {query, "fetch_api_models", "query", R"({"query":"u"})",
         "error: invalid args `query` for command `fetch_api_models`: invalid type: string \"u\", expected struct "
         "ModelsQuery"},
    };
    for (const auto& c : cases) {
        const Call call = make_call(c.command, c.args);
        EXPECT_EQ(c.read(call, c.key), c.want) << c.args;
    }
}

}  // namespace
}  // namespace morvellan::command_table
