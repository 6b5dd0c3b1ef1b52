#include "commands/models.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "provider/api/config/provider_list.h"
#include "provider/probe/configured_paths.h"
#include "server.h"
#include "support/chat_completions_standin.h"
#include "support/no_proxies.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/secret_service_peer.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "types/agent_kind.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
using command_table::Answer;
using command_table::Arm;
using command_table::ManagedState;
using morvellan_server::Server;
using morvellan_server::types::AgentKind;
using morvellan_test::ChatCompletionsStandin;
using morvellan_test::ScopedEnv;
using morvellan_test::SecretServicePeer;
using Json = nlohmann::json;

constexpr std::string_view kKeyCanary = "sk-canary-7f3b20c1";
constexpr std::string_view kHeaderCanary = "hv-canary-e95d14";

// A real server on the test's HOME, its provider keys in a real Secret Service, behind the real
// table with the model bodies set; nothing on PATH but what a test puts there.
class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (!keyring_.skip_reason().empty()) GTEST_SKIP() << keyring_.skip_reason();
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        MV_ASSERT_OK(register_model_commands(table_));
    }
    void TearDown() override { morvellan_server::provider::probe::set_configured_paths({}); }

    Answer call(const std::string& command, const Json& args) {
        return call_awaited(table_, command, args.dump(), state_);
    }
    Json ok(const std::string& command, const Json& args = Json::object()) {
        const Answer a = call(command, args);
        EXPECT_TRUE(a.resolved) << command << " " << a.json;
        return Json::parse(a.json);
    }
    std::string refused(const std::string& command, const Json& args) {
        const Answer a = call(command, args);
        EXPECT_FALSE(a.resolved) << command << " " << a.json;
        return Json::parse(a.json).get<std::string>();
    }
    static Json provider(const std::string& id, const std::string& name, const std::string& base,
                         const Json& more = Json::object()) {
        Json p = {{"id", id}, {"name", name}, {"baseUrl", base}};
        p.update(more);
        return p;
    }
    Json save(const Json& p, const Json& key = {{"action", "keep"}}) {
        return ok("save_api_provider", {{"provider", p}, {"key", key}});
    }
    std::string providers_file() const {
        return morvellan_test::read_file(*morvellan_server::provider::api::config::providers_file());
    }

    SecretServicePeer keyring_;
    morvellan_test::NoProxies no_proxies_;
    // No agent program on PATH; secret-tool for the keyring's checks.
    ScopedEnv path_{"PATH", (morvellan_test::test_dir() / "bin").string() + ":/usr/bin:/bin"};
    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<Server> server_;
    command_table::CommandTable table_;
};

// The Default entry every list starts with.
void expect_default_first(const Json& list, const Json& default_model) {
    ASSERT_TRUE(list.is_array() && !list.empty()) << list.dump();
    EXPECT_EQ(list[0]["id"], Json());
    EXPECT_EQ(list[0]["label"], "Default");
    EXPECT_EQ(list[0]["defaultModel"], default_model) << list[0].dump();
    EXPECT_EQ(list[0]["isLegacy"], false);
    EXPECT_EQ(list[0]["efforts"], Json());
    EXPECT_EQ(list[0].size(), 6u);
}

TEST_F(ModelCommands, AllAreTasksAndEveryKindStartsWithDefaultWhenNothingIsInstalled) {
    for (const char* command :
         {"list_models", "list_api_providers", "save_api_provider", "remove_api_provider", "fetch_api_models"}) {
        EXPECT_EQ(table_.arm_of(command), Arm::Task) << command;
    }
    for (const char* kind : {"claude", "codex", "antigravity", "gemini", "opencode", "api"}) {
        const Json list = ok("list_models", {{"kind", kind}});
        expect_default_first(list, Json());
        EXPECT_EQ(list.size(), 1u) << kind << " " << list.dump();
    }
    EXPECT_EQ(refused("list_models", {{"kind", "Claude"}}).rfind("invalid args `kind` for command `list_models`: ", 0),
              0u);
}

TEST_F(ModelCommands, ApiModelsFollowASave) {
    save(provider("", "Local", "http://127.0.0.1:9/v1",
                  {{"models", {{{"id", "b-model"}, {"name", "Bee"}}, {{"id", "a-model"}}}}}));
    save(provider("", "Off", "http://127.0.0.1:9/v1", {{"enabled", false}, {"models", {{{"id", "hidden"}}}}}));
    const Json list = ok("list_models", {{"kind", "api"}});
    expect_default_first(list, "local/b-model");
    ASSERT_EQ(list.size(), 3u) << list.dump();
    EXPECT_EQ(list[1]["id"], "local/b-model");
    EXPECT_EQ(list[1]["label"], "Bee");
    EXPECT_EQ(list[2]["id"], "local/a-model");
    EXPECT_EQ(list[2]["label"], "a-model");
}

TEST_F(ModelCommands, ClaudesCatalogueAndTheRealClisListsFollowDefault) {
    // The catalogue Claude Code keeps in its cache folder.
    ScopedEnv no_config("CLAUDE_CONFIG_DIR", std::nullopt);
    const fs::path catalog = fs::path(std::getenv("HOME")) / ".claude/cache/model-catalog";
    fs::create_directories(catalog);
    morvellan_test::write_file(catalog / "cc.json", R"({"catalog": {"surface": "cc", "config": {"models": [
        {"id": "cat-a", "name": "Cat A", "runtime": {"max_input_tokens": 200000}, "section": "main"},
        {"id": "cat-b", "section": "legacy"}]}}})");
    const Json claude = ok("list_models", {{"kind", "claude"}});
    ASSERT_EQ(claude.size(), 3u) << claude.dump();
    EXPECT_EQ(claude[0]["label"], "Default");
    EXPECT_EQ(claude[1]["id"], "cat-a");
    EXPECT_EQ(claude[1]["contextWindow"], 200000);
    EXPECT_EQ(claude[2]["id"], "cat-b");

    MV_REQUIRE_PEER(codex, "codex");
    MV_REQUIRE_PEER(opencode, "opencode");
    const fs::path bin = fs::path(std::getenv("MORVELLAN_PEERS_DIR")) / "node_modules/.bin";
    const fs::path homes = fs::current_path() / "codex-homes";
    fs::create_directories(homes);
    std::string pattern = (homes / "home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    ScopedEnv codex_home("CODEX_HOME", pattern);
    fs::create_directories(morvellan_test::test_dir() / "tmp");
    ScopedEnv tmp("TMPDIR", (morvellan_test::test_dir() / "tmp").string());
    morvellan_server::provider::probe::set_configured_paths(
        {{AgentKind::OpenCode, (bin / "opencode").string()}, {AgentKind::Codex, (bin / "codex").string()}});
    const Json listed = ok("list_models", {{"kind", "codex"}});
    EXPECT_EQ(listed[0]["label"], "Default");
    EXPECT_GT(listed.size(), 1u) << listed.dump();
    const Json open = ok("list_models", {{"kind", "opencode"}});
    expect_default_first(open, Json());
    EXPECT_GT(open.size(), 1u) << open.dump();
    // The program's own list: every entry after Default names its provider.
    for (std::size_t i = 1; i < open.size(); ++i)
        EXPECT_NE(open[i]["id"].get<std::string>().find('/'), std::string::npos) << open[i].dump();
    std::error_code ec;
    fs::remove_all(pattern, ec);
}

TEST_F(ModelCommands, SaveRefusalsSaveNothing) {
    const std::string invalid = "invalid args `provider` for command `save_api_provider`: ";
    const struct {
        Json args;
        std::string text;
    } rows[] = {
        {{{"provider", provider("", "  ", "ftp://x")}, {"key", {{"action", "keep"}}}}, "Give the provider a name"},
        {{{"provider", provider("", "P", "example.com/v1")}, {"key", {{"action", "keep"}}}},
         "The base URL must start with http:// or https://"},
        {{{"provider", provider("", "P", "ftp://example.com")}, {"key", {{"action", "keep"}}}},
         "The base URL must start with http:// or https://"},
        {{{"provider", provider("", "P", "https://x", {{"logo", "data:text/plain,hi"}})},
          {"key", {{"action", "keep"}}}},
         "The logo must be an image under 256 KB"},
        {{{"provider", provider("", "P", "https://x", {{"logo", "data:image/png;base64," + std::string(262144, 'A')}})},
          {"key", {{"action", "keep"}}}},
         "The logo must be an image under 256 KB"},
    };
    for (const auto& row : rows) EXPECT_EQ(refused("save_api_provider", row.args), row.text) << row.args.dump();
    // The frame's own refusals.
    EXPECT_TRUE(refused("save_api_provider", {{"provider", {{"id", ""}, {"name", "P"}}}, {"key", {{"action", "keep"}}}})
                    .starts_with(invalid));
    EXPECT_TRUE(refused("save_api_provider", {{"provider", provider("", "P", "https://x")}, {"key", Json::object()}})
                    .starts_with("invalid args `key` for command `save_api_provider`: "));
    EXPECT_TRUE(
        refused("save_api_provider", {{"provider", provider("", "P", "https://x")}, {"key", {{"action", "set"}}}})
            .starts_with("invalid args `key` for command `save_api_provider`: "));
    EXPECT_EQ(ok("list_api_providers"), Json::array());
}

TEST_F(ModelCommands, SavesTidyNameIdsAndKeys) {
    const Json first = save(provider("", "  My Provider!  ", "https://api.example.com/v1///",
                                     {{"keyEnv", "$$MY_KEY"},
                                      {"keyStore", "file"},
                                      {"models", {{{"id", "m"}}, {{"id", " "}}, {{"id", "m"}, {"name", "again"}}}}}));
    EXPECT_EQ(first["id"], "my-provider");
    EXPECT_EQ(first["name"], "My Provider!");
    EXPECT_EQ(first["baseUrl"], "https://api.example.com/v1");
    EXPECT_EQ(first["keyEnv"], "MY_KEY");
    EXPECT_EQ(first["keyStore"], Json());
    EXPECT_EQ(first["models"], Json::parse(R"([{"id":"m","name":null}])"));
    EXPECT_EQ(first["hasKey"], true);
    EXPECT_EQ(first["preset"], "custom");
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["systemPrompt"], "");
    EXPECT_EQ(first["logo"], Json());
    EXPECT_EQ(save(provider("", "My Provider!", "https://b"))["id"], "my-provider-2");
    EXPECT_EQ(save(provider("", "my provider", "https://c"))["id"], "my-provider-3");
    EXPECT_EQ(save(provider("", "?!*", "https://d"))["id"], "provider");

    // A stored key, kept by a blank set, gone with clear.
    const Json keyed =
        save(provider("", "Keyed", "https://k", {{"keyEnv", "   "}}), {{"action", "set"}, {"key", " sk-1 "}});
    EXPECT_EQ(keyed["keyEnv"], Json());
    EXPECT_EQ(keyed["keyStore"], "keychain");
    EXPECT_EQ(keyed["hasKey"], true);
    EXPECT_EQ(keyring_.lookup("dev.morvellan.ade", "api-provider:keyed"), "sk-1");
    const Json blank = save(provider("keyed", "Keyed", "https://k"), {{"action", "set"}, {"key", "   "}});
    EXPECT_EQ(blank["keyStore"], "keychain");
    EXPECT_EQ(blank["hasKey"], true);
    const Json cleared = save(provider("keyed", "Keyed", "https://k"), {{"action", "clear"}});
    EXPECT_EQ(cleared["keyStore"], Json());
    EXPECT_EQ(cleared["hasKey"], false);

    const Json listed = ok("list_api_providers");
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[0]["id"], "my-provider");
    EXPECT_EQ(listed[4]["id"], "keyed");
    EXPECT_EQ(listed[0].size(), 12u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("remove_api_provider", {{"id", "my-provider-2"}}), Json());
    EXPECT_EQ(ok("remove_api_provider", {{"id", "nobody"}}), Json());
    EXPECT_EQ(ok("list_api_providers").size(), 4u);
}

TEST_F(ModelCommands, HeaderValuesNeverComeBack) {
    const Json headers = {{{"name", "X-Canary"}, {"value", kHeaderCanary}}, {{"name", "  "}, {"value", "dropped"}}};
    const Json saved = save(provider("", "Canary", "http://127.0.0.1:9/v1", {{"headers", headers}}),
                            {{"action", "set"}, {"key", kKeyCanary}});
    const Json names_only = Json::parse(R"([{"name":"X-Canary","value":""}])");
    EXPECT_EQ(saved["headers"], names_only);
    EXPECT_EQ(ok("list_api_providers")[0]["headers"], names_only);
    EXPECT_EQ(providers_file().find(kHeaderCanary), std::string::npos);
    EXPECT_EQ(providers_file().find(kKeyCanary), std::string::npos);

    // An empty value keeps the stored one; a new value replaces it.
    const auto stored_headers = [&] {
        return keyring_.lookup("dev.morvellan.ade", "api-provider:canary:headers").value_or("(none)");
    };
    EXPECT_NE(stored_headers().find(kHeaderCanary), std::string::npos) << stored_headers();
    save(provider("canary", "Canary", "http://127.0.0.1:9/v1", {{"headers", names_only}}));
    EXPECT_EQ(ok("list_api_providers")[0]["headers"], names_only);
    EXPECT_NE(stored_headers().find(kHeaderCanary), std::string::npos) << stored_headers();
    save(provider("canary", "Canary", "http://127.0.0.1:9/v1",
                  {{"headers", {{{"name", "X-Canary"}, {"value", "replaced"}}}}}));
    EXPECT_EQ(ok("list_api_providers")[0]["headers"], names_only);
    EXPECT_EQ(stored_headers().find(kHeaderCanary), std::string::npos) << stored_headers();
    EXPECT_NE(stored_headers().find("replaced"), std::string::npos) << stored_headers();

    // No file under HOME holds either canary in clear: not the list, not a log.
    std::string holders;
    for (const auto& entry : fs::recursive_directory_iterator(morvellan_test::test_dir())) {
        if (!entry.is_regular_file()) continue;
        const std::string text = morvellan_test::read_file(entry.path());
        if (text.find(kKeyCanary) != std::string::npos || text.find(kHeaderCanary) != std::string::npos ||
            text.find("replaced") != std::string::npos)
            holders += entry.path().string() + " ";
    }
    EXPECT_EQ(holders, "");
}

TEST_F(ModelCommands, EightSavesAtOnceGetTheirOwnIdsWhileAListingReadsWholeLists) {
    constexpr int kSavers = 8;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    std::thread reader([&] {
        while (!done.load()) {
            const Answer a = call_awaited(table_, "list_api_providers", "{}", state_);
            if (!a.resolved || !Json::parse(a.json).is_array()) ++broken;
            ++reads;
        }
    });
    std::vector<std::string> ids(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
        savers.emplace_back([&, i] {
            const Json args = {{"provider", provider("", "Same", "https://same.example")},
                               {"key", {{"action", "keep"}}}};
            const Answer a = call_awaited(table_, "save_api_provider", args.dump(), state_);
            if (a.resolved) ids[i] = Json::parse(a.json)["id"];
        });
    }
    for (auto& t : savers) t.join();
    done = true;
    reader.join();
    const std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kSavers));
    EXPECT_EQ(unique.count(""), 0u);
    std::set<std::string> listed;
    for (const Json& p : ok("list_api_providers")) listed.insert(p["id"].get<std::string>());
    EXPECT_EQ(listed, unique);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(broken.load(), 0);
}

TEST_F(ModelCommands, FetchSendsEachKindOfKeyAndASavedKeyOnlyToItsOwnPort) {
    ChatCompletionsStandin service, other;
    service.set_models(Json::parse(R"([{"id":"zeta"},{"id":"alpha"},{"name":"named-only"},{"object":"none"}])"));
    other.set_models(Json::parse(R"([{"id":"o"}])"));
    ScopedEnv variable("MV_TEST_FETCH_KEY", "sk-from-env");
    save(provider("", "Saved", service.base_url()), {{"action", "set"}, {"key", "sk-saved"}});

    const struct {
        Json query;
        std::string authorization;  // empty: none sent
    } rows[] = {
        {{{"baseUrl", service.base_url() + "/"}, {"key", " sk-typed "}}, "Bearer sk-typed"},
        {{{"baseUrl", service.base_url()}, {"keyEnv", "MV_TEST_FETCH_KEY"}}, "Bearer sk-from-env"},
        {{{"baseUrl", service.base_url()}, {"providerId", "saved"}}, "Bearer sk-saved"},
        {{{"baseUrl", service.base_url()}, {"providerId", "nobody"}}, ""},
        {{{"baseUrl", service.base_url()}, {"key", "  "}, {"providerId", "saved"}}, "Bearer sk-saved"},
    };
    for (const auto& row : rows) {
        const Json models = ok("fetch_api_models", {{"query", row.query}});
        EXPECT_EQ(models, Json::parse(R"([{"id":"alpha","name":null},{"id":"named-only","name":null},)"
                                      R"({"id":"zeta","name":null}])"))
            << row.query.dump();
        const auto seen = service.seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().target, "/v1/models");
        EXPECT_EQ(seen.back().header("Authorization").value_or(""), row.authorization) << row.query.dump();
    }
    // The same host on another port never hears the saved key.
    ASSERT_EQ(ok("fetch_api_models", {{"query", {{"baseUrl", other.base_url()}, {"providerId", "saved"}}}}).size(), 1u);
    ASSERT_EQ(other.seen().size(), 1u);
    EXPECT_EQ(other.seen()[0].header_count("Authorization"), 0u);

    // Neither array: the hint; no scheme: refused before any request.
    other.push(ChatCompletionsStandin::Route::Models,
               ChatCompletionsStandin::Answer::json(200, morvellan_server::json::parse(R"({"items":[]})").value()));
    const std::string hint = refused("fetch_api_models", {{"query", {{"baseUrl", other.base_url()}}}});
    EXPECT_TRUE(hint.starts_with(other.base_url() + "/models returned no model list: ")) << hint;
    EXPECT_TRUE(hint.ends_with(" Local servers such as LM Studio serve models under /v1; check the base URL.")) << hint;
    const std::size_t before = service.seen().size() + other.seen().size();
    EXPECT_EQ(refused("fetch_api_models", {{"query", {{"baseUrl", "127.0.0.1:" + std::to_string(service.port())}}}}),
              "The base URL must start with http:// or https://");
    EXPECT_EQ(service.seen().size() + other.seen().size(), before);
    EXPECT_TRUE(refused("fetch_api_models", {{"query", {{"key", "k"}}}})
                    .starts_with("invalid args `query` for command `fetch_api_models`: "));
}

}  // namespace
}  // namespace morvellan::commands
