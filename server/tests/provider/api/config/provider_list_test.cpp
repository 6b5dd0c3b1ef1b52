#include "provider/api/config/provider_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "provider/api/config/keys.h"
#include "provider/api/config/provider_fixture.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "system/helpers.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::api::config {
namespace {

namespace fs = std::filesystem;
using morvellan_test::api_provider;
using morvellan_test::LogCapture;
using morvellan_test::read_file;
using morvellan_test::write_file;

class ProviderListSave : public ::testing::Test {
protected:
    void SetUp() override {
        morvellan_test::without_bus();
        folder_ = morvellan_test::use_config_folder();
    }
    fs::path file() const { return folder_ / "providers.json"; }
    std::optional<std::string> stored(const std::string& name) const {
        const auto members = read_key_file();
        const auto it = members.find(name);
        return it == members.end() ? std::nullopt : std::optional(it->second);
    }
    std::string saved_id(const std::string& name) {
        auto saved = save_provider(api_provider("", name, "http://127.0.0.1:1/v1"), KeepKey{});
        return saved ? saved->provider.id : "err " + saved.error();
    }

    fs::path folder_;
    LogCapture log_;
};

TEST_F(ProviderListSave, IdsFromNames) {
    struct Case {
        std::string name;
        std::string id;
    };
    const std::vector<Case> cases{
        {"My  Provider!", "my-provider"},
        {"My  Provider!", "my-provider-2"},
        {"  my provider  ", "my-provider-3"},
        {"!!!", "provider"},
        {"Привет", "provider-2"},
        {"İstanbul", "i-stanbul"},
        {"\u212Aelvin", "kelvin"},
        {"--A--b--", "a-b"},
        {"Ünïcode 42", "n-code-42"},
    };
    for (const auto& c : cases) EXPECT_EQ(saved_id(c.name), c.id) << c.name;

    // Invalid bytes separate like any other character that is no ASCII letter or digit.
    EXPECT_EQ(provider_id_from_name("a\xff"
                                    "b",
                                    {}),
              "a-b");
}

TEST_F(ProviderListSave, OnlyTwoCodePointsOutsideAsciiLowerCaseIntoAsciiLetters) {
    // Every code point alone: ASCII letters and digits stay (lower-cased), U+0130 and U+212A map,
    // everything else leaves no id of its own.
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string name;
        utf8::append(name, c);
        const std::string id = provider_id_from_name(name, {});
        std::string expected = "provider";
        if (c >= 'A' && c <= 'Z') expected = std::string(1, static_cast<char>(c - 'A' + 'a'));
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) expected = std::string(1, static_cast<char>(c));
        if (c == 0x130) expected = "i";
        if (c == 0x212A) expected = "k";
        ASSERT_EQ(id, expected) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

TEST_F(ProviderListSave, WhatASaveTidiesAndRefuses) {
    ApiProvider p =
        api_provider("ignored", "  Local  ", "  http://127.0.0.1:9/v1//  ", {" m ", "m2", " m ", "  ", "m2"});
    p.keyEnv = "  $$LOCAL_KEY ";
    p.logo = "";
    p.keyStore = KeyStore::File;  // a new provider's store is never taken from the form
    MV_ASSERT_OK_AND_ASSIGN(auto saved, save_provider(p, KeepKey{}));
    EXPECT_EQ(saved.provider.id, "local");  // the given id is discarded
    EXPECT_EQ(saved.provider.name, "Local");
    EXPECT_EQ(saved.provider.baseUrl, "http://127.0.0.1:9/v1");
    EXPECT_EQ(saved.provider.keyEnv, "LOCAL_KEY");
    EXPECT_EQ(saved.provider.keyStore, std::nullopt);
    EXPECT_EQ(saved.provider.logo, std::nullopt);
    EXPECT_EQ(saved.provider.models, (std::vector<ApiModel>{{" m ", std::nullopt}, {"m2", std::nullopt}}));
    EXPECT_TRUE(saved.hasKey);
    EXPECT_EQ(read_providers(), std::vector<ApiProvider>{saved.provider});

    // "$" alone is no variable; the update keeps the saved store and position.
    ApiProvider again = saved.provider;
    again.keyEnv = " $$$ ";
    MV_ASSERT_OK_AND_ASSIGN(auto updated, save_provider(again, KeepKey{}));
    EXPECT_EQ(updated.provider.keyEnv, std::nullopt);
    EXPECT_FALSE(updated.hasKey);

    const std::string logo_prefix = "data:image/png;base64,";
    struct Case {
        std::string name;
        std::string base;
        std::optional<std::string> logo;
        std::string error;  // empty: saved
    };
    const std::string logo_error = "The logo must be an image under 256 KB";
    const std::string base_error = "The base URL must start with http:// or https://";
    const std::vector<Case> cases{
        {"  \t ", "http://h", std::nullopt, "Give the provider a name"},
        {"P", "http://", std::nullopt, base_error},
        {"P", "HTTP://h", std::nullopt, base_error},
        {"P", "ftp://h", std::nullopt, base_error},
        {"P", "https://h", logo_prefix + std::string(262144 - logo_prefix.size(), 'A'), ""},
        {"P", "https://h", logo_prefix + std::string(262145 - logo_prefix.size(), 'A'), logo_error},
        {"P", "https://h", "https://example.org/logo.png", logo_error},
        {"P", "https://h", "data:image/", ""},
        {"P", "https://h", "data:image", logo_error},
    };
    for (const auto& c : cases) {
        const std::string before = read_file(file());
        ApiProvider q = api_provider("", c.name, c.base);
        q.logo = c.logo;
        auto r = save_provider(q, KeepKey{});
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.base;
            EXPECT_EQ(read_file(file()), before);  // refused before anything changed
        }
    }
}

TEST_F(ProviderListSave, HeaderValuesAreSecrets) {
    ApiProvider p = api_provider("", "Team", "https://team.example/v1");
    p.headers = {{" X-Team ", " blue "}, {"   ", "dropped"}, {"X-Empty", ""}, {"X-Org", "acme"}};
    MV_ASSERT_OK_AND_ASSIGN(auto saved, save_provider(p, KeepKey{}));
    const std::vector<Header> names{{"X-Team", ""}, {"X-Empty", ""}, {"X-Org", ""}};
    EXPECT_EQ(saved.provider.headers, names);
    EXPECT_EQ(list_providers()[0].provider.headers, names);
    EXPECT_EQ(read_providers()[0].headers, names);
    const std::string document = read_file(file());
    for (const char* value : {"blue", "acme", "dropped"}) EXPECT_EQ(document.find(value), std::string::npos) << value;
    EXPECT_EQ(stored("team:headers"), R"(["blue","","acme"])");
    EXPECT_EQ(fill_header_values(read_providers()[0]).headers,
              (std::vector<Header>{{"X-Team", "blue"}, {"X-Empty", ""}, {"X-Org", "acme"}}));

    // An empty value keeps what is stored for that name, wherever the header now stands; a new
    // value replaces it; a header left out is gone.
    ApiProvider edit = saved.provider;
    edit.headers = {{"X-Org", ""}, {"X-Team", "green"}, {"X-New", ""}};
    MV_ASSERT_OK(save_provider(edit, KeepKey{}));
    EXPECT_EQ(stored("team:headers"), R"(["acme","green",""])");

    // No value left at all: the secret goes.
    edit.headers = {{"X-New", ""}};
    MV_ASSERT_OK(save_provider(edit, KeepKey{}));
    EXPECT_EQ(stored("team:headers"), std::nullopt);
}

TEST_F(ProviderListSave, BreaksInAHeaderOrKeyAreRefusedNamingTheHeaderNeverTheValue) {
    MV_ASSERT_OK(save_provider(api_provider("", "Kept", "https://kept.example"), KeepKey{}));
    const std::string before = read_file(file());
    struct Case {
        Header header;
        std::string key;
        std::string error;
    };
    const std::vector<Case> cases{
        {{"X-Inject", "a\r\nX-Evil: secret-value-1"},
         "",
         R"(The value of the header "X-Inject" holds a line break or NUL)"},
        {{"X-Nul", std::string("a\0b", 3)}, "", R"(The value of the header "X-Nul" holds a line break or NUL)"},
        {{"Bad Name", "v"}, "", R"(The header name "Bad Name" is not an HTTP token)"},
        {{"X\r\nY", "v"}, "", R"(The header name "X\x0d\x0aY" is not an HTTP token)"},
        {{"X-Fine", "v"}, "sk-one\nsk-two", "The API key holds a line break or NUL"},
    };
    for (const auto& c : cases) {
        ApiProvider p = api_provider("", "New", "https://new.example");
        p.headers = {c.header};
        const KeyChange key = c.key.empty() ? KeyChange{KeepKey{}} : KeyChange{SetKey{c.key}};
        auto r = save_provider(p, key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().find("secret-value"), std::string::npos);
        EXPECT_EQ(read_file(file()), before);
        EXPECT_TRUE(read_key_file().empty());
    }
}

TEST_F(ProviderListSave, KeyChanges) {
    MV_ASSERT_OK_AND_ASSIGN(auto saved,
                            save_provider(api_provider("", "Keyed", "https://k.example"), SetKey{"  sk-1  "}));
    EXPECT_EQ(saved.provider.keyStore, KeyStore::File);  // no keyring here: the key file
    EXPECT_TRUE(saved.hasKey);
    EXPECT_EQ(stored("keyed"), "sk-1");
    EXPECT_EQ(read_file(file()).find("sk-1"), std::string::npos);

    // A blank key changes nothing, whatever store the form claims.
    ApiProvider form = saved.provider;
    form.keyStore = std::nullopt;
    MV_ASSERT_OK_AND_ASSIGN(auto blank, save_provider(form, SetKey{" \t"}));
    EXPECT_EQ(blank.provider.keyStore, KeyStore::File);
    EXPECT_EQ(stored("keyed"), "sk-1");

    MV_ASSERT_OK_AND_ASSIGN(auto cleared, save_provider(form, ClearKey{}));
    EXPECT_EQ(cleared.provider.keyStore, std::nullopt);
    EXPECT_FALSE(cleared.hasKey);
    EXPECT_EQ(stored("keyed"), std::nullopt);

    // Clearing a provider that names a variable leaves it with a key.
    form.keyEnv = "KEYED_KEY";
    MV_ASSERT_OK_AND_ASSIGN(auto by_env, save_provider(form, ClearKey{}));
    EXPECT_TRUE(by_env.hasKey);
    EXPECT_EQ(list_providers()[0].hasKey, true);
}

TEST_F(ProviderListSave, AFailingKeyStoreLeavesTheListAsItWas) {
    MV_ASSERT_OK(save_provider(api_provider("", "First", "https://first.example"), KeepKey{}));
    const std::string before = read_file(file());
    fs::create_directories(folder_ / "api-keys.json");  // a folder in the key file's place
    auto r = save_provider(api_provider("", "Second", "https://second.example"), SetKey{"sk-2"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("api-keys.json"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("sk-2"), std::string::npos);
    EXPECT_EQ(read_file(file()), before);

    ApiProvider headers = api_provider("first", "First", "https://first.example");
    headers.headers = {{"X-A", "v"}};
    EXPECT_FALSE(save_provider(headers, KeepKey{}));
    EXPECT_EQ(read_file(file()), before);
}

TEST_F(ProviderListSave, ADamagedListIsKeptAsideAndASaveWritesOnlyTheNewProvider) {
    write_file(file(), R"({"providers":[{"id":"a","name":"A"}]})");
    EXPECT_TRUE(read_providers().empty());
    EXPECT_EQ(read_file(folder_ / "providers.json.bad"), R"({"providers":[{"id":"a","name":"A"}]})");
    const std::string log = log_.take();
    EXPECT_NE(log.find("[warning] morvellan_server::settings: "), std::string::npos) << log;
    EXPECT_NE(log.find("providers.json is not valid JSON (missing field `baseUrl`"), std::string::npos) << log;
    EXPECT_NE(log.find("; a copy was kept beside it as .bad"), std::string::npos) << log;

    MV_ASSERT_OK(save_provider(api_provider("", "B", "https://b.example"), KeepKey{}));
    const auto list = read_providers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "b");
    // The written document: every member, in order, two blanks of indent, no line break at the end.
    EXPECT_EQ(read_file(file()), R"({
  "providers": [
    {
      "id": "b",
      "name": "B",
      "preset": "custom",
      "baseUrl": "https://b.example",
      "enabled": true,
      "models": [],
      "headers": [],
      "keyEnv": null,
      "keyStore": null,
      "logo": null,
      "systemPrompt": ""
    }
  ]
})");
}

TEST(ProviderListNoFolder, NothingIsReadOrWrittenUnderABareName) {
    EXPECT_TRUE(read_providers().empty());
    EXPECT_TRUE(list_providers().empty());
    auto saved = save_provider(api_provider("", "P", "https://p.example"), KeepKey{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "No config folder");
    EXPECT_EQ(remove_provider("p").error(), "No config folder");
    EXPECT_FALSE(fs::exists("providers.json"));
}

class ProviderListRemove : public ProviderListSave {};

TEST_F(ProviderListRemove, RemovalTakesTheProviderAndItsSecrets) {
    ApiProvider a = api_provider("", "A", "https://a.example");
    a.headers = {{"X-A", "va"}};
    MV_ASSERT_OK(save_provider(a, SetKey{"sk-a"}));
    MV_ASSERT_OK(save_provider(api_provider("", "B", "https://b.example"), SetKey{"sk-b"}));
    MV_ASSERT_OK(remove_provider("a"));
    ASSERT_EQ(read_providers().size(), 1u);
    EXPECT_EQ(read_providers()[0].id, "b");
    EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{"b", "sk-b"}}));

    // An id no provider has: the list is written again unchanged, and secrets under it go.
    MV_ASSERT_OK(store_key("ghost", "sk-ghost"));
    const std::string before = read_file(file());
    const auto inode = [&] {
        struct stat info {};
        return ::stat(file().c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const auto old_inode = inode();
    MV_ASSERT_OK(remove_provider("ghost"));
    EXPECT_EQ(read_file(file()), before);
    EXPECT_NE(inode(), old_inode);  // written again
    EXPECT_EQ(read_key_file().count("ghost"), 0u);
    EXPECT_EQ(read_key("ghost"), std::nullopt);
}

class ProviderListTwoCallers : public ProviderListSave {};

TEST_F(ProviderListTwoCallers, SavesAndRemovalsAtOnceLoseNothing) {
    constexpr int kSavers = 8;
    // Saved before: every other saver removes one of them while the others save.
    std::vector<std::string> old_ids;
    for (int i = 0; i < kSavers / 2; ++i) old_ids.push_back(saved_id("Old"));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Every read sees a whole document, never one half written.
            const std::string text = read_file(file());
            if (text.empty() || !json::from_text<Config>(text)) ++torn;
            (void)read_providers();
            ++reads;
        }
    });
    std::vector<std::string> ids(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i) {
        savers.emplace_back([&, i] {
            ApiProvider p = api_provider("", "Same", "https://same.example");
            p.headers = {{"X-N", std::to_string(i)}};
            if (i % 2 == 1) (void)remove_provider(old_ids[i / 2]);
            auto saved = save_provider(p, SetKey{"sk-" + std::to_string(i)});
            if (saved) ids[i] = saved->provider.id;
        });
    }
    for (auto& t : savers) t.join();
    done = true;
    reader.join();

    const std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kSavers));
    EXPECT_EQ(unique.count(""), 0u);
    std::set<std::string> listed;
    for (const auto& p : read_providers()) listed.insert(p.id);
    EXPECT_EQ(listed, unique);
    const auto keys = read_key_file();
    for (int i = 0; i < kSavers; ++i) {
        EXPECT_EQ(keys.count(ids[i]), 1u) << ids[i];
        if (keys.count(ids[i] + ":headers"))
            EXPECT_EQ(keys.at(ids[i] + ":headers"), "[\"" + std::to_string(i) + "\"]");
        else
            ADD_FAILURE() << "no header values for " << ids[i];
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_FALSE(fs::exists(folder_ / "providers.json.bad"));
    EXPECT_EQ(log_.text().find("not valid JSON"), std::string::npos);
}

}  // namespace
}  // namespace morvellan_server::provider::api::config
