#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/api/config/keys.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "provider/api/config/resolve.h"
#include "support/log_capture.h"
#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "threads/title/generate.h"
#include "threads/title/http_peer.h"

namespace morvellan_server::threads::title {
namespace {

using morvellan_test::HttpPeer;
using morvellan_test::LogCapture;
using morvellan_test::NoProxies;
using morvellan_test::ScopedEnv;
using types::AgentKind;

constexpr std::string_view kKey = "sk-title-key-8f2c41";

namespace config = provider::api::config;

class TitleApi : public ::testing::Test {
protected:
    void SetUp() override {
        morvellan_test::without_bus();
        morvellan_test::use_config_folder();
        connect(peer_.url() + "/v1//");
    }

    // The saved provider "local" at that base, with its key and the header values stored apart.
    void connect(const std::string& base_url, bool with_key = true) {
        config::ApiProvider local = morvellan_test::api_provider("local", "Local", base_url, {"small-model"});
        local.headers = {{"X-Team", ""}, {"X-Empty", ""}};
        MV_ASSERT_OK(config::store_key("local:headers", R"(["blue",""])"));
        if (with_key) {
            local.keyStore = config::KeyStore::File;
            MV_ASSERT_OK(config::store_key("local", kKey));
        } else {
            config::delete_key("local");
        }
        MV_ASSERT_OK(config::save_providers({local}));
    }

    NoProxies no_proxies_;  // no proxy variable of the machine running the tests counts
    LogCapture log_;
    HttpPeer peer_;
};

TEST_F(TitleApi, TheRequestAndItsHeaders) {
    peer_.content("Fix the parser");
    EXPECT_EQ(generate_title("why does the parser fail", AgentKind::Api, "local/small-model"), "Fix the parser");
    const auto seen = peer_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    json::OrderedValue body = json::OrderedValue::object();
    body["messages"] = {{{"role", "system"}, {"content", std::string(title_prompt())}},
                        {{"role", "user"}, {"content", "why does the parser fail"}}};
    body["model"] = "small-model";
    body["stream"] = false;
    EXPECT_EQ(seen[0].body, json::write_text(body));
    const auto header = [&](const char* name) {
        const auto found = seen[0].headers.find(name);
        return found == seen[0].headers.end() ? std::optional<std::string>() : found->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(header("X-Team"), "blue");
    // A header whose stored value is empty goes out empty ("X-Empty:"), which this peer drops.
    EXPECT_EQ(header("Expect"), std::nullopt);
}

TEST_F(TitleApi, NoKeyTheDefaultModelAndAnUnresolvedModel) {
    connect(peer_.url() + "/v1", false);
    peer_.content("Plain");
    EXPECT_EQ(generate_title("hello", AgentKind::Api, std::nullopt), "Plain");
    const auto seen = peer_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(json::parse(seen[0].body)->at("model"), "small-model");

    // A model no provider has, a provider turned off, a base URL that is no http(s) URL, and no
    // provider at all: no request, no title.
    EXPECT_EQ(generate_title("hello", AgentKind::Api, "elsewhere/small-model"), std::nullopt);
    config::ApiProvider off = morvellan_test::api_provider("local", "Local", peer_.url(), {"small-model"});
    off.enabled = false;
    MV_ASSERT_OK(config::save_providers({off}));
    EXPECT_EQ(generate_title("hello", AgentKind::Api, "local/small-model"), std::nullopt);
    MV_ASSERT_OK(
        config::save_providers({morvellan_test::api_provider("local", "Local", "file:///etc/passwd#", {"m"})}));
    EXPECT_EQ(generate_title("hello", AgentKind::Api, std::nullopt), std::nullopt);
    MV_ASSERT_OK(config::save_providers({}));
    EXPECT_EQ(generate_title("hello", AgentKind::Api, std::nullopt), std::nullopt);
    EXPECT_EQ(config::resolve_model(std::nullopt).error(),
              "Add a model to an API provider in Settings → API Providers first");
    EXPECT_EQ(peer_.seen().size(), 1u);
}

TEST_F(TitleApi, Answers) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> title;
        std::string log;
    };
    const auto content = [](const std::string& text) {
        return json::write_text(json::Value{{"choices", {{{"message", {{"content", text}}}}}}});
    };
    const std::string warn = "[warning] morvellan_server::threads::title: title generation failed: ";
    const std::vector<Case> cases{
        // A provider that echoes the request does not put the key in the log.
        {401, "  {\"error\":\"bad key {auth}\"}\n", std::nullopt, warn + "{\"error\":\"bad key Bearer [redacted]\"}\n"},
        {500, "  overloaded \n", std::nullopt, warn + "overloaded\n"},
        {404, "", std::nullopt, warn + "\n"},
        {302, "moved", std::nullopt, warn + "moved\n"},
        {200, content("```json\n{\"title\": \"Fenced title.\"}\n```"), "Fenced title", ""},
        {200, content("Plain words for a title."), "Plain words for a title", ""},
        {200, content("\"A quoted string\""), std::nullopt, ""},
        {200, content("{\"title\": null}"), std::nullopt, ""},
        {299, content("Still fine"), "Still fine", ""},
        {200, "not json", std::nullopt, ""},
        {200, R"({"choices":[]})", std::nullopt, ""},
        {200, R"({"choices":[{"message":{"content":null}}]})", std::nullopt, ""},
        {200, R"({"choices":[{"message":{"content":["x"]}}]})", std::nullopt, ""},
        {200, R"({"choices":{"message":{"content":"x"}}})", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        peer_.answer(c.status, c.body);
        EXPECT_EQ(generate_title("hello", AgentKind::Api, std::nullopt), c.title) << c.body;
        EXPECT_EQ(log_.take(), c.log) << c.body;
    }
}

TEST_F(TitleApi, NoConnectionIsNoTitleWithoutALogLine) {
    // A port that was just free and is closed again.
    std::string closed;
    {
        HttpPeer gone;
        closed = gone.url();
    }
    connect(closed);
    EXPECT_EQ(generate_title("hello", AgentKind::Api, std::nullopt), std::nullopt);
    EXPECT_EQ(log_.text(), "");
}

TEST_F(TitleApi, LoopbackNeverGoesThroughAProxyOtherHostsDo) {
    HttpPeer proxy;
    proxy.content("Through the proxy");
    peer_.content("Direct");
    ScopedEnv http_proxy("http_proxy", proxy.url());
    ScopedEnv all_proxy("ALL_PROXY", proxy.url());
    ScopedEnv no_proxy("no_proxy", "example.org");  // kept beside the loopback names
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        connect(peer_.url().replace(7, 9, host));
        EXPECT_EQ(generate_title("hello", AgentKind::Api, std::nullopt), "Direct") << host;
    }
    EXPECT_EQ(peer_.seen().size(), 2u);
    EXPECT_TRUE(proxy.seen().empty());

    // The environment's proxy still carries requests to other hosts.
    connect("http://title-peer.invalid/v1");
    EXPECT_EQ(generate_title("hello", AgentKind::Api, std::nullopt), "Through the proxy");
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].target, "http://title-peer.invalid/v1/chat/completions");
    EXPECT_EQ(log_.text().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace morvellan_server::threads::title
