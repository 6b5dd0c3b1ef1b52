#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/codec.h"
#include "json/value.h"
#include "provider/api/config/models.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "provider/api/config/resolve.h"
#include "support/chat_completions_standin.h"
#include "support/log_capture.h"
#include "support/no_proxies.h"
#include "support/read_file.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::api::config {
namespace {

namespace fs = std::filesystem;
using morvellan_test::api_provider;
using morvellan_test::ChatCompletionsStandin;
using morvellan_test::LogCapture;
using morvellan_test::NoProxies;
using morvellan_test::read_file;

constexpr std::string_view kKeyCanary = "sk-canary-key-5d1e93";
constexpr std::string_view kHeaderCanary = "hv-canary-header-a07c";

// Every file under the folder that holds the text.
std::string files_holding(const fs::path& folder, std::string_view text) {
    std::string found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos)
            found += entry.path().filename().string() + " ";
    }
    return found;
}

TEST(ProviderListCanaries, SecretsStayWhereTheyAreKept) {
    morvellan_test::without_bus();
    const fs::path config = morvellan_test::use_config_folder();
    NoProxies no_proxies;
    LogCapture log;
    ChatCompletionsStandin service;

    ApiProvider p = api_provider("", "Canary", service.base_url(), {"m"});
    p.headers = {{"X-Canary", std::string(kHeaderCanary)}};
    MV_ASSERT_OK_AND_ASSIGN(auto saved, save_provider(p, SetKey{std::string(kKeyCanary)}));
    const std::string saved_text = json::to_text(saved);
    const std::string listed_text = json::to_text(list_providers());

    MV_ASSERT_OK_AND_ASSIGN(auto connection, resolve_model("canary/m"));
    EXPECT_EQ(connection.at("apiKey"), kKeyCanary);
    EXPECT_EQ(connection.at("headers").at("X-Canary"), kHeaderCanary);

    ModelsQuery q;
    q.baseUrl = service.base_url();
    q.providerId = "canary";
    MV_ASSERT_OK(fetch_models(q));
    EXPECT_EQ(service.seen().back().header("Authorization"), "Bearer " + std::string(kKeyCanary));
    // An answer that echoes the key is no failure text of ours either.
    service.push(ChatCompletionsStandin::Route::Models,
                 ChatCompletionsStandin::Answer::text(401, "bad key " + std::string(kKeyCanary)));
    const auto refused = fetch_models(q);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "bad key [redacted] (401). Check the API key in Settings → API Providers.");

    for (const std::string_view canary : {kKeyCanary, kHeaderCanary}) {
        EXPECT_EQ(saved_text.find(canary), std::string::npos) << saved_text;
        EXPECT_EQ(listed_text.find(canary), std::string::npos) << listed_text;
        EXPECT_EQ(log.text().find(canary), std::string::npos) << log.text();
        EXPECT_EQ(read_file(config / "providers.json").find(canary), std::string::npos);
        // Only the key file holds them (no keyring here).
        EXPECT_EQ(files_holding(config, canary), "api-keys.json ");
    }
    EXPECT_NE(read_file(config / "providers.json").find("\"X-Canary\""), std::string::npos);
    EXPECT_NE(saved_text.find(R"({"name":"X-Canary","value":""})"), std::string::npos) << saved_text;
    EXPECT_NE(listed_text.find(R"({"name":"X-Canary","value":""})"), std::string::npos) << listed_text;
}

}  // namespace
}  // namespace morvellan_server::provider::api::config
