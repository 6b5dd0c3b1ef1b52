#include "provider/api/config/models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "provider/api/config/keys.h"
#include "provider/api/config/provider_fixture.h"
#include "provider/api/config/provider_list.h"
#include "provider/api/config/resolve.h"
#include "support/chat_completions_standin.h"
#include "support/no_proxies.h"
#include "support/peak_memory.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "system/http/http.h"

namespace morvellan_server::provider::api::config {
namespace {

using morvellan_test::api_provider;
using morvellan_test::ChatCompletionsStandin;
using morvellan_test::NoProxies;
using morvellan_test::ScopedEnv;
using Answer = ChatCompletionsStandin::Answer;
using Route = ChatCompletionsStandin::Route;
using namespace std::chrono_literals;

class ProviderModelsResolve : public ::testing::Test {
protected:
    void SetUp() override {
        morvellan_test::without_bus();
        morvellan_test::use_config_folder();
    }
    // "provider id|model id", or "err <text>".
    static std::string resolved(const std::optional<std::string>& model) {
        auto r = resolve_model(model);
        if (!r) return "err " + r.error();
        return r->at("provider").get<std::string>() + "|" + r->at("model").get<std::string>();
    }
};

TEST_F(ProviderModelsResolve, TheDefaultModelAndTheModelList) {
    ApiProvider a = api_provider("a", "Provider A", "https://a.example", {"m1", "m2"});
    a.models[1].name = "";
    ApiProvider b = api_provider("b", "Provider B", "https://b.example", {"n"});
    b.models[0].name = "Model N";
    ApiProvider empty = api_provider("e", "Empty", "https://e.example");
    MV_ASSERT_OK(save_providers({empty, a, b}));
    EXPECT_EQ(json::to_text(api_models()),
              R"([{"id":"a/m1","label":"m1","defaultModel":null,"isLegacy":false,"efforts":null,"contextWindow":null},)"
              R"({"id":"a/m2","label":"","defaultModel":null,"isLegacy":false,"efforts":null,"contextWindow":null},)"
              R"({"id":"b/n","label":"Model N","defaultModel":null,"isLegacy":false,"efforts":null,)"
              R"("contextWindow":null}])");
    EXPECT_EQ(default_model(), "a/m1");
    EXPECT_EQ(resolved(std::nullopt), "Provider A|m1");

    a.enabled = false;
    MV_ASSERT_OK(save_providers({empty, a, b}));
    EXPECT_EQ(default_model(), "b/n");
    EXPECT_EQ(resolved(std::nullopt), "Provider B|n");
    EXPECT_EQ(resolved("a/m1"), "err Provider A is turned off in Settings → API Providers");

    b.enabled = false;
    MV_ASSERT_OK(save_providers({empty, a, b}));
    EXPECT_TRUE(api_models().empty());
    EXPECT_EQ(default_model(), std::nullopt);
    EXPECT_EQ(resolved(std::nullopt), "err Add a model to an API provider in Settings → API Providers first");
}

TEST_F(ProviderModelsResolve, TheLeftmostSavedIdWins) {
    struct Case {
        std::vector<std::string> ids;
        std::string model;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{"x/y", "x"}, "x/y/z", "x|y/z"},
        {{"x/y"}, "x/y/z", "x/y|z"},
        {{"a"}, "a/", "a|"},
        {{"a"}, "a/not-in-its-list", "a|not-in-its-list"},
        {{"a"}, "a", "err No API provider has the model a"},
        {{"a"}, "b/m", "err No API provider has the model b/m"},
        {{"a"}, "", "err No API provider has the model "},
    };
    for (const auto& c : cases) {
        std::vector<ApiProvider> list;
        for (const auto& id : c.ids) list.push_back(api_provider(id, id, "https://h.example", {"m"}));
        MV_ASSERT_OK(save_providers(list));
        EXPECT_EQ(resolved(c.model), c.expected) << c.model;
    }
}

TEST_F(ProviderModelsResolve, TheConnectionObject) {
    ApiProvider p = api_provider("team", "Team Service", "http://127.0.0.1:9/v1/", {"big"});
    p.preset = "openrouter";
    p.systemPrompt = "Be brief.";
    p.headers = {{" X-Team ", ""}, {"X-Org", " acme "}, {"X-Team", ""}};
    MV_ASSERT_OK(save_providers({p}));
    MV_ASSERT_OK(store_key("team", "sk-team"));
    MV_ASSERT_OK(store_key("team:headers", R"(["blue","","green "])"));
    p.keyStore = KeyStore::File;
    MV_ASSERT_OK(save_providers({p}));
    MV_ASSERT_OK_AND_ASSIGN(auto connection, resolve_model("team/big"));
    // The stored base URL as it is; header names and values trimmed, the later of two names winning.
    EXPECT_EQ(json::write_text(connection),
              R"({"apiKey":"sk-team","baseUrl":"http://127.0.0.1:9/v1/","headers":{"X-Org":"acme","X-Team":"green"},)"
              R"("model":"big","preset":"openrouter","provider":"Team Service","systemPrompt":"Be brief."})");

    // A keyring that cannot be asked counts as no key: null, no error.
    p.keyStore = KeyStore::Keychain;
    p.headers.clear();
    MV_ASSERT_OK(save_providers({p}));
    delete_key("team");
    MV_ASSERT_OK_AND_ASSIGN(auto keyless, resolve_model("team/big"));
    EXPECT_EQ(json::write_text(keyless),
              R"({"apiKey":null,"baseUrl":"http://127.0.0.1:9/v1/","headers":{},)"
              R"("model":"big","preset":"openrouter","provider":"Team Service","systemPrompt":"Be brief."})");
}

TEST_F(ProviderModelsResolve, TheKeysVariableAndTheBaseUrl) {
    ApiProvider p = api_provider("env", "Env Service", "https://env.example", {"m"});
    p.keyEnv = "MORVELLAN_TEST_UNSET_KEY";
    p.keyStore = KeyStore::File;
    MV_ASSERT_OK(save_providers({p}));
    MV_ASSERT_OK(store_key("env", "sk-stored"));
    ScopedEnv unset("MORVELLAN_TEST_UNSET_KEY", std::nullopt);
    // The stored key does not stand in for the variable, which neither environment sets.
    EXPECT_EQ(resolved("env/m"), "err MORVELLAN_TEST_UNSET_KEY is not set, so Env Service has no key");
    {
        ScopedEnv set("MORVELLAN_TEST_UNSET_KEY", "sk-from-env");
        MV_ASSERT_OK_AND_ASSIGN(auto connection, resolve_model("env/m"));
        EXPECT_EQ(connection.at("apiKey"), "sk-from-env");
    }

    // Saved by hand past the form's checks: the scheme is checked again, byte for byte.
    for (const char* base : {"HTTPS://env.example", " https://env.example", "ftp://env.example"}) {
        ApiProvider q = api_provider("u", "U", base, {"m"});
        MV_ASSERT_OK(save_providers({q}));
        EXPECT_EQ(resolved("u/m"), "err The base URL must start with http:// or https://") << base;
    }
}

class ProviderModelsFetch : public ProviderModelsResolve {
protected:
    ModelsQuery query(std::string base) const {
        ModelsQuery q;
        q.baseUrl = std::move(base);
        return q;
    }
    // The ids, or "err <text>".
    std::string fetched(const ModelsQuery& q, std::chrono::milliseconds limit = kFetchLimit) {
        auto r = fetch_models(q, limit);
        if (!r) return "err " + r.error();
        std::string ids;
        for (const auto& m : *r) ids += (ids.empty() ? "" : ",") + m.id + (m.name ? "(named)" : "");
        return ids;
    }

    NoProxies no_proxies_;
    ChatCompletionsStandin service_;
};

TEST_F(ProviderModelsFetch, TheRequest) {
    ModelsQuery q = query(" " + service_.base_url() + "// ");
    q.key = "  sk-typed  ";
    q.headers = {{" X-Team ", " blue "}};
    EXPECT_EQ(fetched(q), "standin-model");
    auto seen = service_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/models");
    EXPECT_EQ(seen[0].header_count("Authorization"), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-typed");
    EXPECT_EQ(seen[0].header("X-Team"), "blue");

    // The headers in the order handed to the layer (the stand-in's record is sorted by name).
    q.headers = {{"X-B", "2"}, {" ", ""}, {"X-A", "1"}, {"Authorization", "Token t"}};
    MV_ASSERT_OK_AND_ASSIGN(auto asked, models_request(q));
    std::vector<std::string> order;
    for (const auto& h : asked.request.headers) order.push_back(h.name + ": " + h.value);
    EXPECT_EQ(order, (std::vector<std::string>{"Authorization: Bearer sk-typed", "X-B: 2", "X-A: 1",
                                               "Authorization: Token t"}));
    EXPECT_EQ(asked.request.url, service_.base_url() + "/models");
    EXPECT_EQ(asked.request.method, "GET");
    EXPECT_EQ(asked.request.whole_limit, kFetchLimit);
    EXPECT_EQ(asked.request.max_redirects, 0);
    EXPECT_EQ(asked.request.body_cap, std::size_t{32} << 20);

    // No key at all, and an Authorization of the query's own sent as it is.
    q.key = " ";
    q.headers = {{"Authorization", "Token abc"}};
    EXPECT_EQ(fetched(q), "standin-model");
    seen = service_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header_count("Authorization"), 1u);
    EXPECT_EQ(seen[1].header("Authorization"), "Token abc");

    // Slashes go before the scheme is checked; no request is made.
    EXPECT_EQ(fetched(query("http://")), "err The base URL must start with http:// or https://");
    EXPECT_EQ(fetched(query("HTTP://127.0.0.1:1")), "err The base URL must start with http:// or https://");
    EXPECT_EQ(service_.seen().size(), 2u);
}

TEST_F(ProviderModelsFetch, TheModelListForms) {
    const std::string base = service_.base_url();
    const std::string no_list = "err " + base + "/models returned no model list: ";
    const std::string lm_hint = " Local servers such as LM Studio serve models under /v1; check the base URL.";
    std::string long_text = "  ";
    for (int i = 0; i < 1000; ++i) long_text += "ж";
    struct Case {
        Answer answer;
        std::string expected;
    };
    const auto json_body = [](int status, const char* text) { return Answer::text(status, text, "application/json"); };
    const std::vector<Case> cases{
        {json_body(200, R"({"object":"list","data":[{"id":"b"},{"name":"a"},{"x":1},{"id":5}]})"), "a,b"},
        {json_body(200, R"({"models":[{"name":"n2"},{"name":"n1"}]})"), "n1,n2"},
        // Byte order, a prefix first, repeats kept.
        {json_body(200, R"({"data":[{"id":"b"},{"id":"ab"},{"id":"a"},{"id":"B"},{"id":"a"}]})"), "B,a,a,ab,b"},
        {json_body(200, R"({"data":[]})"), ""},
        {json_body(200, R"({"data":{"id":"x"}})"), no_list + R"({"data":{"id":"x"}})" + lm_hint},
        {json_body(200, R"({"data":{"id":"x"},"message":"use /v1"})"), no_list + "use /v1" + lm_hint},
        {Answer::text(200, long_text), no_list + long_text.substr(2, 600) + lm_hint},
        {Answer::text(200, ""), no_list + lm_hint},
        {json_body(401, R"({"error":{"message":"Invalid key","type":"auth","code":"401"}})"),
         "err Invalid key (401). Check the API key in Settings → API Providers."},
        {Answer::text(404, ""), "err The provider answered 404. Check the base URL and the model id."},
        {Answer::text(500, "  busy  "), "err busy (500)."},
    };
    for (const auto& c : cases) {
        service_.push(Route::Models, c.answer);
        EXPECT_EQ(fetched(query(base)), c.expected) << c.answer.body.substr(0, 80);
    }
    EXPECT_EQ(service_.seen().size(), cases.size());  // one request each
}

TEST_F(ProviderModelsFetch, ARedirectIsAnAnswerNotFollowed) {
    Answer moved = Answer::text(302, "");
    moved.headers = {{"Location", service_.base_url() + "/models"}};
    service_.push(Route::Models, moved);
    EXPECT_EQ(fetched(query(service_.base_url())), "err The provider answered 302.");
    EXPECT_EQ(service_.seen().size(), 1u);
}

TEST_F(ProviderModelsFetch, AServiceThatCannotBeReached) {
    Answer held;
    held.hold = true;
    service_.push(Route::Models, held);
    const std::string held_text = fetched(query(service_.base_url()), 300ms);
    EXPECT_TRUE(held_text.starts_with("err Could not reach " + service_.base_url() + ": ")) << held_text;

    std::string closed;
    {
        ChatCompletionsStandin gone("");
        closed = gone.base_url();
    }
    const std::string refused = fetched(query(closed + "/"));
    EXPECT_TRUE(refused.starts_with("err Could not reach " + closed + ": ")) << refused;

    // The text never shows the URL's user part or query.
    const std::string secret_url = "http://user:pw-secret@" + closed.substr(7) + "/v1?token=tok-secret";
    const std::string hidden = fetched(query(secret_url));
    EXPECT_TRUE(hidden.starts_with("err Could not reach ")) << hidden;
    EXPECT_EQ(hidden.find("secret"), std::string::npos) << hidden;
}

TEST_F(ProviderModelsFetch, AnAnswerFarOverTheCapEndsThereWithFlatMemory) {
    Answer huge = Answer::text(200, R"({"data":[)");
    huge.filler = std::size_t{64} << 20;
    service_.push(Route::Models, huge);
    const std::size_t before = morvellan_test::peak_memory();
    EXPECT_EQ(fetched(query(service_.base_url())),
              "err " + service_.base_url() + "/models answered with more than 32 MiB, which is no model list");
    const std::size_t after = morvellan_test::peak_memory();
    EXPECT_LT(after > before ? after - before : 0, std::size_t{48} << 20);
}

TEST_F(ProviderModelsFetch, ASavedKeyGoesOnlyToItsOwnService) {
    ChatCompletionsStandin other("");  // the same host, another port
    ApiProvider saved = api_provider("own", "Own", service_.base_url());
    saved.keyStore = KeyStore::File;
    MV_ASSERT_OK(save_providers({saved}));
    MV_ASSERT_OK(store_key("own", "sk-saved"));

    ModelsQuery q = query(service_.base_url() + "/");
    q.providerId = "own";
    EXPECT_EQ(fetched(q), "standin-model");
    EXPECT_EQ(service_.seen().back().header("Authorization"), "Bearer sk-saved");
    // Another port, another name for the host, the own port hidden in a user part: no key.
    const std::string own_port = std::to_string(service_.port());
    const std::string other_port = std::to_string(other.port());
    const std::vector<std::string> bases{other.base_url(), other.base_url() + "/", "http://localhost:" + other_port,
                                         "http://127.0.0.1:" + own_port + "@127.0.0.1:" + other_port};
    for (const std::string& base : bases) {
        q.baseUrl = base;
        (void)fetched(q);
    }
    EXPECT_EQ(other.seen().size(), bases.size());
    for (const auto& request : other.seen()) {
        for (const auto& [name, value] : request.headers)
            EXPECT_EQ(value.find("sk-saved"), std::string::npos) << request.target << " " << name;
    }
    EXPECT_EQ(other.seen()[0].header_count("Authorization"), 0u);

    // A variable named in the query comes first, even unset; no provider of the id: no key.
    ScopedEnv unset("MORVELLAN_TEST_QUERY_KEY", std::nullopt);
    q.baseUrl = service_.base_url();
    q.keyEnv = "MORVELLAN_TEST_QUERY_KEY";
    EXPECT_EQ(fetched(q), "standin-model");
    EXPECT_EQ(service_.seen().back().header_count("Authorization"), 0u);
    {
        ScopedEnv set("MORVELLAN_TEST_QUERY_KEY", "sk-env");
        EXPECT_EQ(fetched(q), "standin-model");
        EXPECT_EQ(service_.seen().back().header("Authorization"), "Bearer sk-env");
    }
    q.keyEnv.reset();
    q.providerId = "nobody";
    EXPECT_EQ(fetched(q), "standin-model");
    EXPECT_EQ(service_.seen().back().header_count("Authorization"), 0u);
}

}  // namespace
}  // namespace morvellan_server::provider::api::config

namespace morvellan_server::provider::api::config {
namespace {

// The stand-in the model tests and the turn tests talk to, through the program's own client.
TEST(ProviderModelsStandin, StreamedAndWholeChatAnswers) {
    NoProxies no_proxies;
    ChatCompletionsStandin service;
    system::http::Client client;
    const std::string body =
        R"({"model":"m","stream":true,"messages":[{"role":"user","content":"REASON: think hard\nTOOL: bash {\"command\":\"ls\"}"}]})";
    system::http::Request post{.method = "POST", .url = service.base_url() + "/chat/completions", .body = body};
    post.headers = {{"Content-Type", "application/json"}, system::http::bearer("sk-s")};
    post.whole_limit = std::chrono::seconds(30);
    std::vector<std::string> lines;
    {
        MV_ASSERT_OK_AND_ASSIGN(auto reply, client.open(post));
        EXPECT_EQ(reply.status(), 200);
        EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
        EXPECT_EQ(reply.header("Transfer-Encoding"), "chunked");
        MV_ASSERT_OK(reply.read_lines([&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        }));
    }
    std::string data;
    for (const auto& line : lines) {
        if (line.starts_with("data: "))
            data += line.substr(6) + "\n";
        else
            EXPECT_EQ(line, "");
    }
    EXPECT_NE(data.find(R"("delta":{"content":"","role":"assistant"})"), std::string::npos) << data;
    EXPECT_NE(data.find(R"("reasoning_content":"think")"), std::string::npos) << data;
    EXPECT_NE(data.find(R"("function":{"arguments":"","name":"bash"},"id":"call_standin_1","index":0)"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find(R"("finish_reason":"tool_calls")"), std::string::npos) << data;
    EXPECT_NE(data.find(R"("prompt_tokens_details":{"cached_tokens":5})"), std::string::npos) << data;
    EXPECT_TRUE(data.ends_with("[DONE]\n")) << data;
    const auto seen = service.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/chat/completions");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-s");

    post.body = R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})";
    MV_ASSERT_OK_AND_ASSIGN(auto whole, client.fetch(post));
    const auto answer = json::parse(whole.body.bytes);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->at("choices").at(0).at("message").at("content"), "Hello from the stand-in.");

    // A queued stream that breaks off after its events, and one held until the stand-in stops.
    auto cut = ChatCompletionsStandin::Answer::stream(ChatCompletionsStandin::text_stream({"a", "b"}));
    cut.events->pop_back();
    cut.break_off = true;
    service.push(Route::Chat, cut);
    {
        MV_ASSERT_OK_AND_ASSIGN(auto broken, client.open(post));
        std::string got;
        const Status read = broken.read_lines([&](std::string_view line) {
            got += std::string(line) + "\n";
            return true;
        });
        EXPECT_FALSE(read.ok());
        EXPECT_EQ(got.find("[DONE]"), std::string::npos);
        EXPECT_NE(got.find(R"("content":"b")"), std::string::npos) << got;
    }

    // A model's loaded context, as a number of any form.
    service.set_context_length(8192.0);
    system::http::Request info{.url = service.origin() + "/api/v0/models/qwen%2F7b"};
    MV_ASSERT_OK_AND_ASSIGN(auto loaded, client.fetch(info));
    EXPECT_EQ(loaded.body.bytes, R"({"id":"qwen/7b","loaded_context_length":8192.0})");
}

TEST(ProviderModelsStandin, AStalledStreamDoesNotHoldTheStopBack) {
    NoProxies no_proxies;
    system::http::Client client;
    {
        ChatCompletionsStandin service;
        auto stalled = ChatCompletionsStandin::Answer::stream(ChatCompletionsStandin::text_stream({"a"}));
        stalled.stall_after = 1;
        stalled.chunk_gap = std::chrono::minutes(5);
        service.push(Route::Chat, stalled);
        system::http::Request post{.method = "POST", .url = service.base_url() + "/chat/completions", .body = "{}"};
        post.idle_limit = 200ms;
        MV_ASSERT_OK_AND_ASSIGN(auto reply, client.open(post));
        std::size_t lines = 0;
        EXPECT_FALSE(reply.read_lines([&](std::string_view) { return ++lines > 0; }).ok());
        EXPECT_EQ(lines, 2u);  // the first event and its blank line, then nothing
    }                          // the stand-in stops here although its stream still waits
}

}  // namespace
}  // namespace morvellan_server::provider::api::config
