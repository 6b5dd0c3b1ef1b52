#include "provider/api/config/providers.h"

#include <gtest/gtest.h>

#include "json/value.h"
#include "provider/api/image_in.h"
#include "support/record_cases.h"

namespace json = morvellan_server::json;
using namespace morvellan_server::provider::api;
using namespace morvellan_server::provider::api::config;
using morvellan_test::Case;
using morvellan_test::from_text;
using morvellan_test::from_value;

namespace {

const char* const kMinimal =
    R"(ok {"id":"p","name":"P","preset":"custom","baseUrl":"u","enabled":true,"models":[],"headers":[],)"
    R"("keyEnv":null,"keyStore":null,"logo":null,"systemPrompt":""})";

TEST(ProviderRecords, Providers) {
    const Case cases[] = {
        {R"({"id":"p","name":"P","baseUrl":"u"})", kMinimal},
        {R"({"id":"p","name":"P","baseUrl":"u","hasKey":true,"keyStore":null})", kMinimal},
        {R"(["p","P","custom","u"])", kMinimal},
        {R"({"id":"p","name":"P","baseUrl":"u","keyStore":{"file":null},"models":[["m"]],"headers":[["h","v"]]})",
         R"(ok {"id":"p","name":"P","preset":"custom","baseUrl":"u","enabled":true,"models":[{"id":"m","name":null}],)"
         R"("headers":[{"name":"h","value":"v"}],"keyEnv":null,"keyStore":"file","logo":null,"systemPrompt":""})"},
        {R"({"id":"p","name":"P"})", "err missing field `baseUrl` at line 1 column 21"},
        {R"({"baseUrl":"u"})", "err missing field `id` at line 1 column 15"},
        {R"(["p","P"])", "err invalid length 3, expected struct ApiProvider with 11 elements at line 1 column 9"},
        {R"({"id":"p","name":"P","baseUrl":"u","enabled":null})",
         "err invalid type: null, expected a boolean at line 1 column 49"},
        {R"({"id":"p","name":"P","baseUrl":"u","keyStore":"Keychain"})",
         "err unknown variant `Keychain`, expected `keychain` or `file` at line 1 column 56"},
        {R"({"id":"p","name":"P","baseUrl":"u","models":[],"models":[]})",
         "err duplicate field `models` at line 1 column 55"},
        // One bad model or header fails the provider.
        {R"({"id":"p","name":"P","baseUrl":"u","models":[{"id":"a"},{"name":"b"}]})",
         "err missing field `id` at line 1 column 68"},
        {R"({"id":"p","name":"P","baseUrl":"u","headers":[["h","v"],["h"]]})",
         "err invalid length 1, expected struct Header with 2 elements at line 1 column 61"},
        {R"({"id":"p","name":"P","baseUrl":"u","models":[[]]})",
         "err invalid length 0, expected struct ApiModel with 2 elements at line 1 column 47"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<ApiProvider>(c.input), c.outcome) << c.input;
    EXPECT_EQ(from_value<ApiProvider>(R"(["p","P","custom","u",true,[],[],null,null,null,"",1])"),
              "err invalid length 12, expected fewer elements in array");
    EXPECT_EQ(
        from_value<ApiProvider>(R"({"id":"p","name":"P","baseUrl":"u","keyStore":{"file":null,"keychain":null}})"),
        "err invalid value: map, expected map with a single key");
}

TEST(ProviderRecords, ProvidersFile) {
    const Case cases[] = {
        {"{}", R"(ok {"providers":[]})"},
        {"[]", R"(ok {"providers":[]})"},
        {"", "err EOF while parsing a value at line 1 column 0"},
        {R"({"providers":null})", "err invalid type: null, expected a sequence at line 1 column 17"},
        {R"({"providers":[]} x)", "err trailing characters at line 1 column 18"},
        {"\xEF\xBB\xBF{}", "err expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<Config>(c.input), c.outcome) << c.input;
    const auto two = json::from_text<Config>(
        R"({"providers":[{"id":"p","name":"P","baseUrl":"u"},{"id":"p","name":"P","baseUrl":"u"}]})"
        "\n");
    ASSERT_TRUE(two);
    EXPECT_EQ(two->providers.size(), 2u);
    EXPECT_EQ(from_text<Config>(R"({"providers":[{"id":"p","name":"P","baseUrl":"u"},{"id":"q"}]})"),
              "err missing field `name` at line 1 column 60");
}

TEST(ProviderRecords, KeyChange) {
    const Case cases[] = {
        // "keep" and "clear" ignore whatever else they carry; "set" skips what it does not know.
        {R"({"action":"keep","key":"k"})", R"(ok {"action":"keep"})"},
        {R"({"action":"clear","key":"k"})", R"(ok {"action":"clear"})"},
        {R"({"key":"k","other":[1],"action":"set"})", R"(ok {"action":"set","key":"k"})"},
        {R"(["set","k"])", R"(ok {"action":"set","key":"k"})"},
        {R"(["keep","ignored"])", "err invalid length 1, expected fewer elements in array at line 1 column 18"},
        {R"({"action":"set"})", "err missing field `key` at line 1 column 16"},
        {R"({"key":"k"})", "err missing field `action` at line 1 column 11"},
        {R"({"action":"drop"})",
         "err unknown variant `drop`, expected one of `keep`, `set`, `clear` at line 1 column 17"},
        {R"([])", "err missing field `action` at line 1 column 2"},
        {R"(["set"])",
         "err invalid length 0, expected struct variant KeyChange::Set with 1 element at line 1 column 7"},
        {R"({"action":"keep","action":"set"})", "err duplicate field `action` at line 1 column 25"},
        {R"({"action":"set","key":"a","key":"b"})", "err duplicate field `key` at line 1 column 36"},
        {R"("set")", "err invalid type: string \"set\", expected internally tagged enum KeyChange at line 1 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<KeyChange>(c.input), c.outcome) << c.input;
    const Case values[] = {
        {R"({"action":"keep","key":"k"})", R"(ok {"action":"keep"})"},
        {R"({"action":"drop"})", "err unknown variant `drop`, expected one of `keep`, `set`, `clear`"},
        {R"([])", "err missing field `action`"},
        {R"(["set"])", "err invalid length 0, expected struct variant KeyChange::Set with 1 element"},
        {R"({"action":"set"})", "err missing field `key`"},
        {R"(5)", "err invalid type: integer `5`, expected internally tagged enum KeyChange"},
    };
    for (const auto& c : values) EXPECT_EQ(from_value<KeyChange>(c.input), c.outcome) << c.input;
}

TEST(ProviderRecords, ModelsQuery) {
    const char* const only_url = R"(ok {"baseUrl":"u","headers":[],"key":null,"keyEnv":null,"providerId":null})";
    const Case cases[] = {
        {R"({"baseUrl":"u"})", only_url},
        {R"(["u"])", only_url},
        {R"({"baseUrl":"u","key":null,"hasKey":true})", only_url},
        {R"(["u",[["h","v"]],"k","E","p"])",
         R"(ok {"baseUrl":"u","headers":[{"name":"h","value":"v"}],"key":"k","keyEnv":"E","providerId":"p"})"},
        {R"({})", "err missing field `baseUrl` at line 1 column 2"},
        {R"([])", "err invalid length 0, expected struct ModelsQuery with 5 elements at line 1 column 2"},
        {R"({"baseUrl":"u","headers":[{"name":"h"}]})", "err missing field `value` at line 1 column 38"},
        {R"({"baseUrl":null})", "err invalid type: null, expected a string at line 1 column 15"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<ModelsQuery>(c.input), c.outcome) << c.input;
    EXPECT_EQ(from_value<ModelsQuery>(R"(["u",[],null,null,null,1])"),
              "err invalid length 6, expected fewer elements in array");
}

TEST(ProviderRecords, ProviderViewAddsHasKeyLast) {
    ApiProvider p{.id = "p", .name = "P", .baseUrl = "u"};
    const std::string members =
        R"({"id":"p","name":"P","preset":"custom","baseUrl":"u","enabled":true,"models":[],"headers":[],)";
    EXPECT_EQ(json::to_text(ApiProviderView::of(p)),
              members + R"("keyEnv":null,"keyStore":null,"logo":null,"systemPrompt":"","hasKey":false})");
    p.keyEnv = "E";
    EXPECT_EQ(json::to_text(ApiProviderView::of(p)),
              members + R"("keyEnv":"E","keyStore":null,"logo":null,"systemPrompt":"","hasKey":true})");
    p.keyEnv.reset();
    p.keyStore = KeyStore::File;
    EXPECT_EQ(json::to_text(ApiProviderView::of(p)),
              members + R"("keyEnv":null,"keyStore":"file","logo":null,"systemPrompt":"","hasKey":true})");
    EXPECT_EQ(json::to_text(std::vector<ApiProviderView>{}), "[]");
}

TEST(ProviderRecords, ModelListEntries) {
    const Case cases[] = {
        {R"({"name":"m"})", R"({"id":"m","name":null})"},
        {R"({"id":5,"name":"m"})", R"({"id":"m","name":null})"},
        {R"({"id":"a","name":"b","owned_by":"x"})", R"({"id":"a","name":null})"},
        {R"({"id":null,"name":"m"})", R"({"id":"m","name":null})"},
        {R"({"id":5})", "none"},
        {R"("m")", "none"},
        {R"(["m"])", "none"},
        {R"({})", "none"},
    };
    for (const auto& c : cases) {
        auto entry = json::parse(c.input);
        ASSERT_TRUE(entry) << c.input;
        const auto model = ApiModel::from_list_entry(*entry);
        EXPECT_EQ(model ? json::to_text(*model) : "none", c.outcome) << c.input;
    }
}

TEST(ProviderRecords, ProvidersDocumentIsPretty) {
    EXPECT_EQ(providers_document(Config{}), "{\n  \"providers\": []\n}");
    ApiProvider p{.id = "p", .name = "Gr\xC3\xBC\xC3\x9F\x65 \"\x01\"", .baseUrl = "u"};
    p.models = {{"m", std::nullopt}};
    p.keyStore = KeyStore::Keychain;
    EXPECT_EQ(providers_document(Config{{p}}), R"({
  "providers": [
    {
      "id": "p",
      "name": "Grüße \"\u0001\"",
      "preset": "custom",
      "baseUrl": "u",
      "enabled": true,
      "models": [
        {
          "id": "m",
          "name": null
        }
      ],
      "headers": [],
      "keyEnv": null,
      "keyStore": "keychain",
      "logo": null,
      "systemPrompt": ""
    }
  ]
})");
    EXPECT_EQ(json::from_text<Config>(providers_document(Config{{p}})).value(), Config{{p}});
}

TEST(BridgeRecords, Images) {
    using Images = std::vector<ImageIn>;
    const Case cases[] = {
        {R"({"mediaType":"image/png","data":"AA=="})", R"(ok {"mediaType":"image/png","data":"AA=="})"},
        {R"(["image/gif",""])", R"(ok {"mediaType":"image/gif","data":""})"},
        {R"({"mediaType":"image/png"})", "err missing field `data` at line 1 column 25"},
        {R"(["image/png"])", "err invalid length 1, expected struct ImageIn with 2 elements at line 1 column 13"},
        {R"(5)", "err invalid type: integer `5`, expected struct ImageIn with 2 elements at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(from_text<ImageIn>(c.input), c.outcome) << c.input;
    EXPECT_EQ(json::from_text<Images>(R"([["a","b"],{"data":"x"}])").error(),
              "missing field `mediaType` at line 1 column 23");
    EXPECT_EQ(json::write_text(json::to_value(ImageIn{"image/png", "AA=="})),
              R"({"data":"AA==","mediaType":"image/png"})");
}

}  // namespace
