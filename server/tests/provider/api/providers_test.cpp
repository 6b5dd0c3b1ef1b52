#include "provider/api/config/providers.h"

#include <gtest/gtest.h>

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
