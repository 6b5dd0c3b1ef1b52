// Whole checks against the HTTPS update server stand-in, with releases signed by the real minisign:
// the download and its steps, every failure with its message and no file left, the withdrawn list,
// the flags' reading points and two checks at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.h"
#include "json/value.h"
#include "support/log_capture.h"
#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "support/test_tls.h"
#include "updates/harness.h"
#include "updates/release.h"
#include "updates/release_key.h"
#include "updates/state.h"
#include "updates/update_server.h"

namespace morvellan::updates::state {
namespace {

namespace fs = std::filesystem;
using Json = morvellan_server::json::Value;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kName = "Morvellan-26.12.0-x86_64.AppImage";

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return hex_digest(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string text_of(const std::optional<UpdateState>& state) {
    return state ? morvellan_server::json::to_text(*state) : "none";
}

class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        ca_ = morvellan_test::TestCa::make(morvellan_test::test_dir() / "ca");
        server_ = std::make_unique<UpdateServer>(ca_);
        u_ = fresh();
    }

    std::unique_ptr<UpdateApp> fresh() {
        auto u = std::make_unique<UpdateApp>();
        u->configure([&](UpdateConfig& config) {
            config.endpoint = server_->url();
            config.public_key = key_.public_key();
            config.ca_file = ca_.ca_pem.string();
            config.cache = cache_;
        });
        return u;
    }

    Json asset(const std::string& name, const std::string& bytes, const std::string& comment = "") {
        return Json{{"name", name},
                    {"browser_download_url", server_->url("/d/" + name)},
                    {"digest", "sha256:" + sha256_hex(bytes)},
                    {"signature", key_.sign(bytes, comment.empty() ? "morvellan 26.12.0 " + name : comment)}};
    }
    // A release of `tag` with one signed AppImage served whole at /d/<name>.
    Json publish(const std::string& tag = "v26.12.0", const std::string& bytes = "", Json extra = Json::object()) {
        Json release = {{"tag_name", tag}, {"body", "Faster.\n"}, {"assets", Json::array()}};
        if (!bytes.empty()) {
            server_->put(std::string("/d/") + kName, bytes);
            release["assets"].push_back(asset(kName, bytes, "morvellan " + release_version_of(tag) + " " + kName));
        }
        for (auto& [key, value] : extra.items()) release[key] = value;
        server_->put("/latest.json", release.dump());
        return release;
    }
    static std::string release_version_of(const std::string& tag) { return release::release_version(tag); }

    void set(UpdateApp& u, std::optional<UpdateState> state) {
        std::lock_guard lock(u.updates->state_lock);
        u.updates->state = std::move(state);
    }

    // What the download folders hold now: every check folder and file under cache/updates.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        if (!fs::exists(cache_ / "updates")) return found;
        for (const auto& entry : fs::recursive_directory_iterator(cache_ / "updates"))
            found.push_back(fs::relative(entry.path(), cache_).string());
        return found;
    }

    morvellan_test::NoProxies no_proxies_;
    morvellan_test::LogCapture logs_;
    fs::path cache_ = morvellan_test::test_dir() / "cache";
    morvellan_test::TestCa ca_;
    ReleaseKey key_{morvellan_test::test_dir() / "key"};
    std::unique_ptr<UpdateServer> server_;
    std::unique_ptr<UpdateApp> u_;
};

TEST_F(UpdateCheck, ASignedNewerReleaseIsDownloadedVerifiedAndReady) {
    const std::string bytes = patterned(1000000);
    publish("v26.12.0", bytes);
    run_check(*u_->updates, u_->app, true);

    const std::vector<std::string> states = u_->log->states();
    ASSERT_GE(states.size(), 4u);
    EXPECT_EQ(states.front(), R"({"status":"checking"})");
    EXPECT_EQ(states[1], R"({"downloaded":0,"status":"downloading","total":null,"version":"26.12.0"})");
    EXPECT_EQ(states.back(), R"({"status":"ready","version":"26.12.0"})");
    std::uint64_t last = 0;
    for (std::size_t i = 2; i + 1 < states.size(); ++i) {
        const Json step = Json::parse(states[i]);
        EXPECT_EQ(step["total"], 1000000) << states[i];
        const auto downloaded = step["downloaded"].get<std::uint64_t>();
        EXPECT_GT(downloaded / 10000, last / 10000) << "each step crosses a multiple of 10,000";
        last = downloaded;
    }
    EXPECT_EQ(last, 1000000u);
    EXPECT_LE(states.size(), 103u);
    const Json status = Json::parse(u_->log->payloads().back());
    EXPECT_EQ(status["notes"], "Faster.\n");

    std::optional<PendingInstaller> pending;
    {
        std::lock_guard lock(u_->updates->pending_lock);
        pending = u_->updates->pending_installer;
    }
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->path.filename(), "morvellan-26.12.0-Morvellan-26.12.0-x86_64.AppImage");
    EXPECT_EQ(pending->path.parent_path().parent_path(), cache_ / "updates");
    EXPECT_EQ(pending->sha256, sha256_hex(bytes));
    EXPECT_TRUE(read_file(pending->path) == bytes);
    struct stat info {};
    ASSERT_EQ(::stat(pending->path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(pending->path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto seen = server_->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/latest.json");
    for (const auto& request : seen) EXPECT_EQ(request.user_agent, "Morvellan/26.11.10") << request.path;
    EXPECT_FALSE(u_->updates->checking.load());
    EXPECT_FALSE(u_->updates->announce.load());

    // Ready holds for the launch: another check asks nothing.
    run_check(*u_->updates, u_->app, true);
    EXPECT_EQ(server_->seen().size(), 2u);
}

TEST_F(UpdateCheck, ADownloadWithoutADeclaredSizeStepsByTheMebibyte) {
    const std::string bytes = patterned((std::size_t{3} << 20) + 5000);
    publish("v26.12.0", bytes);
    server_->put(std::string("/d/") + kName, bytes, UpdateServer::Form::Chunked);
    run_check(*u_->updates, u_->app, false);
    const std::vector<std::string> states = u_->log->states();
    ASSERT_EQ(states.size(), 5u) << ::testing::PrintToString(states);
    const std::uint64_t expected[] = {0, 1 << 20, 2 << 20, 3 << 20};
    for (std::size_t i = 0; i < 4; ++i) {
        const Json step = Json::parse(states[i]);
        EXPECT_TRUE(step["total"].is_null()) << states[i];
        // A step is reported at the first read past its mebibyte.
        EXPECT_GE(step["downloaded"].get<std::uint64_t>(), expected[i]);
        EXPECT_LT(step["downloaded"].get<std::uint64_t>(), expected[i] + (256 << 10) + 1);
    }
    EXPECT_EQ(states.back(), R"({"status":"ready","version":"26.12.0"})");
}

TEST_F(UpdateCheck, WhatTheReleasePromisesIsCheckedAndAFailureLeavesNoFile) {
    const std::string bytes = patterned(300000);
    const std::string good_digest = "sha256:" + sha256_hex(bytes);
    const std::string comment = std::string("morvellan 26.12.0 ") + kName;
    ReleaseKey other(morvellan_test::test_dir() / "other");
    std::string changed = bytes;
    changed[123456] ^= 0x40;
    std::string upper = sha256_hex(bytes);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string what;
        Json digest;
        Json signature;
        std::string served;
        std::string message;  // empty: ready; ending in ": ", a prefix
    };
    const std::vector<Case> cases = {
        {"another key", good_digest, other.sign(bytes, comment), bytes, "The release has an unusable signature: "},
        {"legacy", good_digest, key_.sign(bytes, comment, true), bytes, "The release has an unusable signature: "},
        {"another version's comment", good_digest, key_.sign(bytes, std::string("morvellan 26.11.9 ") + kName), bytes,
         release::unsigned_download_error()},
        {"another asset's comment", good_digest, key_.sign(bytes, "morvellan 26.12.0 Other-x86_64.AppImage"), bytes,
         release::unsigned_download_error()},
        {"garbage", good_digest, "garbage", bytes, "The release has an unreadable signature: "},
        {"one changed byte", good_digest, key_.sign(bytes, comment), changed,
         "The download does not match its checksum."},
        {"the digest follows the changed byte", "sha256:" + sha256_hex(changed), key_.sign(bytes, comment), changed,
         release::unsigned_download_error()},
        {"no digest", nullptr, key_.sign(bytes, comment), bytes,
         "The release does not publish this download's checksum."},
        {"SHA256 in capitals", "SHA256:" + sha256_hex(bytes), key_.sign(bytes, comment), bytes,
         "The release does not publish this download's checksum."},
        {"63 digits", good_digest.substr(0, good_digest.size() - 1), key_.sign(bytes, comment), bytes,
         "The download does not match its checksum."},
        {"no signature", good_digest, nullptr, bytes, "The release does not publish this download's signature."},
        {"upper-case digest", "sha256:" + upper, key_.sign(bytes, comment), bytes, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto u = fresh();
        server_->put(std::string("/d/") + kName, c.served);
        Json release = {{"tag_name", "v26.12.0"},
                        {"assets", Json::array({Json{{"name", kName},
                                                     {"browser_download_url", server_->url(std::string("/d/") + kName)},
                                                     {"digest", c.digest},
                                                     {"signature", c.signature}}})}};
        server_->put("/latest.json", release.dump());
        logs_.take();
        run_check(*u->updates, u->app, false);  // shown whether or not it was asked for
        const std::string state = text_of(snapshot_state(*u->updates));
        if (c.message.empty()) {
            EXPECT_EQ(state, R"({"status":"ready","version":"26.12.0"})");
            fs::remove_all(cache_ / "updates");
            continue;
        }
        const Json failed = Json::parse(state);
        EXPECT_EQ(failed["status"], "failed");
        if (c.message.ends_with(": ")) {
            EXPECT_THAT(failed["message"].get<std::string>(), StartsWith(c.message));
        } else {
            EXPECT_EQ(failed["message"], c.message);
        }
        EXPECT_THAT(logs_.take(), HasSubstr("update 26.12.0 failed: " + c.message));
        for (const std::string& left : leftovers()) EXPECT_EQ(left, "updates") << "no check folder or file is left";
        std::lock_guard lock(u->updates->pending_lock);
        EXPECT_FALSE(u->updates->pending_installer);
    }
}

TEST_F(UpdateCheck, AssetsAreChosenByTheirLinuxNames) {
    const std::string bytes = patterned(1000);
    struct Case {
        std::vector<std::string> names;  // the first with "*" is the one signed and served
        std::string message;             // empty: ready
    };
    const Case cases[] = {
        {{"app.zip", "*Morvellan-26.12.0-x86_64.AppImage"}, ""},
        {{"Morvellan-26.12.0-x86_64.appimage"}, "The release has no download for this system."},
        {{"App_26.12.0_x64-setup.exe"}, "The release has no download for this system."},
        {{"Morvellan-26.12.0-aarch64.AppImage"}, "The release has no download for this system."},
    };
    for (const Case& c : cases) {
        auto u = fresh();
        Json release = {{"tag_name", "26.12.0"}, {"assets", Json::array()}};
        for (std::string name : c.names) {
            const bool signed_one = name.starts_with('*');
            if (signed_one) name.erase(0, 1);
            server_->put("/d/" + name, bytes);
            release["assets"].push_back(
                signed_one ? asset(name, bytes)
                           : Json{{"name", name}, {"browser_download_url", server_->url("/d/" + name)}});
        }
        server_->put("/latest.json", release.dump());
        run_check(*u->updates, u->app, true);
        const Json state = Json::parse(text_of(snapshot_state(*u->updates)));
        if (c.message.empty()) {
            EXPECT_EQ(state["status"], "ready") << state.dump();
        } else {
            EXPECT_EQ(state["message"], c.message) << c.names[0];
        }
    }
    // Two of ours: the first is the download, even when only the second has a digest.
    auto u = fresh();
    Json first = asset("A-x86_64.AppImage", bytes);
    first["digest"] = nullptr;
    server_->put(
        "/latest.json",
        Json{{"tag_name", "26.12.0"}, {"assets", Json::array({first, asset("B-x86_64.AppImage", bytes)})}}.dump());
    run_check(*u->updates, u->app, true);
    EXPECT_EQ(text_of(snapshot_state(*u->updates)),
              R"({"status":"failed","message":"The release does not publish this download's checksum."})");
}

TEST_F(UpdateCheck, TransfersThatFailGiveTheirTextsAndLeaveNoFile) {
    const std::string bytes = patterned(200000);
    const std::string head = R"({"tag_name":"26.11.10","assets":[],"x":")";
    const std::string at_cap = head + std::string((std::size_t{10} << 20) - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(at_cap.size(), std::size_t{10} << 20);

    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string message;  // a prefix
    };
    const auto served_as = [&](UpdateServer::Form form) {
        return [&, form] {
            publish("v26.12.0", bytes);
            server_->put(std::string("/d/") + kName, bytes, form);
        };
    };
    const auto asset_at = [&](std::string url) {
        return [&, url] {
            Json release = publish("v26.12.0", bytes);
            release["assets"][0]["browser_download_url"] = url.starts_with("/") ? server_->url(url) : url;
            server_->put("/latest.json", release.dump());
            // /r/N is N redirects from the asset.
            server_->put("/r/1", server_->url(std::string("/d/") + kName), UpdateServer::Form::Redirect);
            for (int i = 2; i <= 11; ++i)
                server_->put("/r/" + std::to_string(i), server_->url("/r/" + std::to_string(i - 1)),
                             UpdateServer::Form::Redirect);
            server_->put("/down", "http://127.0.0.1:" + std::to_string(1) + "/d", UpdateServer::Form::Redirect);
            server_->put("/file", "file:///etc/passwd", UpdateServer::Form::Redirect);
        };
    };
    const std::vector<Case> cases = {
        {"404", [&] { server_->remove("/latest.json"); },
         "Could not reach the update server: The server answered 404 Not Found"},
        {"refused", [&] { u_->configure([](UpdateConfig& c) { c.endpoint = "https://127.0.0.1:1"; }); },
         "Could not reach the update server: "},
        {"10 MiB + 1", [&] { server_->put("/latest.json", at_cap + " "); },
         "The update server sent an unreadable release:the release is larger than 10 MiB"},
        {"not JSON", [&] { server_->put("/latest.json", "<html>"); }, "The update server sent an unreadable release:"},
        {"manifest stalls",
         [&] {
             server_->put("/latest.json", std::string(100, ' '), UpdateServer::Form::Stalled);
             u_->configure([](UpdateConfig& c) { c.manifest_limit = std::chrono::seconds(1); });
         },
         "Could not reach the update server: "},
        {"11 redirects", asset_at("/r/11"), "The download did not start: "},
        {"https to http", asset_at("/down"), "The download did not start: "},
        {"to file", asset_at("/file"), "The download did not start: "},
        {"an http address", asset_at("http://127.0.0.1:1/x-x86_64.AppImage"),
         "The download did not start: The address http://127.0.0.1:1/x-x86_64.AppImage is not https"},
        {"cut short", served_as(UpdateServer::Form::Cut), "The download stopped: "},
        {"endless",
         [&] {
             served_as(UpdateServer::Form::Endless)();
             u_->configure([](UpdateConfig& c) { c.download_cap = std::uint64_t{1} << 20; });
         },
         "The download stopped: the download is larger than 1048576 bytes"},
        {"stalls",
         [&] {
             served_as(UpdateServer::Form::Stalled)();
             u_->configure([](UpdateConfig& c) { c.download_limit = std::chrono::seconds(1); });
         },
         "The download stopped: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u_ = fresh();
        publish("v26.12.0", bytes);
        c.arrange();
        run_check(*u_->updates, u_->app, true);
        const Json state = Json::parse(text_of(snapshot_state(*u_->updates)));
        EXPECT_EQ(state["status"], "failed") << state.dump();
        EXPECT_THAT(state.value("message", ""), StartsWith(c.message));
        for (const std::string& left : leftovers()) EXPECT_EQ(left, "updates");
    }
    // Ten redirects are followed; exactly 10 MiB is read.
    u_ = fresh();
    asset_at("/r/10")();
    run_check(*u_->updates, u_->app, true);
    EXPECT_EQ(text_of(snapshot_state(*u_->updates)), R"({"status":"ready","version":"26.12.0"})");
    u_ = fresh();
    server_->put("/latest.json", at_cap);
    run_check(*u_->updates, u_->app, true);
    EXPECT_EQ(text_of(snapshot_state(*u_->updates)), R"({"status":"upToDate"})");
}

TEST_F(UpdateCheck, AScheduledCheckThatCannotReachTheServerChangesNothing) {
    u_->configure([](UpdateConfig& c) { c.endpoint = "https://127.0.0.1:1"; });
    set(*u_, Available{"26.12.0"});
    logs_.take();
    run_check(*u_->updates, u_->app, false);
    EXPECT_EQ(text_of(snapshot_state(*u_->updates)), R"({"status":"available","version":"26.12.0"})");
    EXPECT_TRUE(u_->log->payloads().empty());
    const std::string logged = logs_.take();
    EXPECT_THAT(
        logged,
        HasSubstr("[warning] morvellan_lib::updates::state: update check failed: Could not reach the update server: "));
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

// The transitions of a check, with the user's request raised at the points the check reads it:
// before it starts, while the manifest is on its way, and while the download runs.
TEST_F(UpdateCheck, TheAnnounceFlagCountsWhereTheCheckReadsIt) {
    enum class Raise { Never, AtStart, DuringManifest, DuringDownload };
    struct Case {
        std::string what;
        std::optional<UpdateState> before;
        std::string tag;  // "404": no manifest
        Raise raise;
        std::string after;
    };
    const std::string up = R"({"status":"upToDate"})";
    const std::string available = R"({"status":"available","version":"26.12.0"})";
    const std::string ready = R"({"status":"ready","version":"26.12.0"})";
    const std::vector<Case> cases = {
        {"no update, scheduled, empty", std::nullopt, "26.11.10", Raise::Never, up},
        {"no update, scheduled, failed", Failed{"x"}, "26.11.10", Raise::Never, up},
        {"no update, scheduled, available", Available{"26.12.0"}, "26.11.10", Raise::Never, available},
        {"no update, scheduled, checking", Checking{}, "26.11.10", Raise::Never, R"({"status":"checking"})"},
        {"no update, requested", Available{"26.12.0"}, "26.11.10", Raise::AtStart, up},
        {"no update, requested while the manifest comes", Available{"26.12.0"}, "26.11.10", Raise::DuringManifest, up},
        {"a pre-release, scheduled", Failed{"x"}, "26.11.10-beta.1", Raise::Never, up},
        {"no manifest, scheduled", Available{"26.12.0"}, "404", Raise::Never, available},
        {"no manifest, requested while it comes", Available{"26.12.0"}, "404", Raise::DuringManifest,
         R"({"status":"failed","message":"Could not reach the update server: The server answered 404 Not Found"})"},
        {"an update, scheduled", std::nullopt, "v26.12.0", Raise::Never, ready},
        {"an update, requested during the download", std::nullopt, "v26.12.0", Raise::DuringDownload, ready},
    };
    const std::string bytes = patterned(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u_ = fresh();
        set(*u_, c.before);
        if (c.tag == "404") {
            publish("v26.12.0", bytes);
            server_->remove("/latest.json");
        } else {
            publish(c.tag, bytes);
        }
        Updates* updates = u_->updates.get();
        server_->on_request([&, updates](const std::string& path) {
            const bool manifest = path == "/latest.json";
            if ((c.raise == Raise::DuringManifest && manifest) || (c.raise == Raise::DuringDownload && !manifest))
                updates->announce.exchange(true);
        });
        if (c.raise == Raise::AtStart)
            run_check(*updates, u_->app, true);
        else
            run_check(*updates, u_->app, false);
        server_->on_request(nullptr);
        EXPECT_EQ(text_of(snapshot_state(*updates)), c.after);
        EXPECT_FALSE(updates->announce.load());
        EXPECT_FALSE(updates->checking.load());
        fs::remove_all(cache_ / "updates");
    }
}

TEST_F(UpdateCheck, AWithdrawnVersionCountsOnlyWithASignedList) {
    const std::string bytes = patterned(4000);
    ReleaseKey other(morvellan_test::test_dir() / "other");
    struct Case {
        std::string what;
        std::function<std::string(const std::string& manifest)> minisig;  // empty text: none served
        std::string after;
    };
    const std::vector<Case> cases = {
        {"signed", [&](const std::string& m) { return key_.sign(m, "latest.json"); },
         R"({"status":"ready","version":"26.11.9"})"},
        {"unsigned", [](const std::string&) { return std::string(); }, R"({"status":"upToDate"})"},
        {"signed by another key", [&](const std::string& m) { return other.sign(m, "latest.json"); },
         R"({"status":"upToDate"})"},
        {"signed over other bytes", [&](const std::string& m) { return key_.sign(m + " ", "latest.json"); },
         R"({"status":"upToDate"})"},
        {"garbage", [](const std::string&) { return std::string("garbage"); }, R"({"status":"upToDate"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        u_ = fresh();
        server_->put(std::string("/d/") + kName, bytes);
        Json release = {{"tag_name", "v26.11.9"},
                        {"withdrawn", Json::array({"v26.11.10"})},
                        {"assets", Json::array({asset(kName, bytes, std::string("morvellan 26.11.9 ") + kName)})}};
        const std::string manifest = release.dump();
        server_->put("/latest.json", manifest);
        const std::string minisig = c.minisig(manifest);
        if (minisig.empty())
            server_->remove("/latest.json.minisig");
        else
            server_->put("/latest.json.minisig", minisig);
        logs_.take();
        run_check(*u_->updates, u_->app, true);
        EXPECT_EQ(text_of(snapshot_state(*u_->updates)), c.after);
        if (c.after.find("upToDate") != std::string::npos) {
            EXPECT_THAT(logs_.take(), HasSubstr("only a newer release counts"));
        }
        fs::remove_all(cache_ / "updates");
    }
}

TEST_F(UpdateCheck, ACopyThatCannotInstallShowsTheUpdateAndItsNotes) {
    const std::string bytes = patterned(4000);
    struct Case {
        Json body;
        Json notes;
    };
    const Case cases[] = {{"Faster.\n", "Faster.\n"}, {" \n\t", nullptr}, {nullptr, nullptr}};
    for (const Case& c : cases) {
        u_ = fresh();
        u_->can_install = false;
        {
            std::lock_guard lock(u_->updates->notes_lock);
            u_->updates->notes = "from before";
        }
        publish("v26.12.0", bytes, Json{{"body", c.body}});
        const std::size_t asked = server_->seen().size();
        run_check(*u_->updates, u_->app, true);
        const Json status = Json::parse(u_->log->payloads().back());
        EXPECT_EQ(status["state"], Json::parse(R"({"status":"available","version":"26.12.0"})"));
        EXPECT_EQ(status["canInstall"], false);
        EXPECT_EQ(status["notes"], c.notes) << c.body.dump();
        EXPECT_EQ(server_->seen().size(), asked + 1) << "only the manifest was asked for";
    }
    EXPECT_FALSE(fs::exists(cache_ / "updates"));
}

TEST_F(UpdateCheck, TheDownloadFileIsNeverOpenedThroughALinkOrOverAFile) {
    const std::string bytes = patterned(4000);
    server_->put("/d/x-x86_64.AppImage", bytes);
    MV_ASSERT_OK_AND_ASSIGN(release::CheckFolder held, release::check_folder(cache_));
    const fs::path& folder = held.path;
    const fs::path target = morvellan_test::test_dir() / "target";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, folder / "planted");
    std::ofstream(folder / "existing") << "old";
    MV_ASSERT_OK_AND_ASSIGN(release::PublicKey key, release::decode_public_key(key_.public_key()));
    for (const char* name : {"planted", "existing"}) {
        MV_ASSERT_OK_AND_ASSIGN(release::Signature signature, release::decode_signature(key_.sign(bytes, "c")));
        MV_ASSERT_OK_AND_ASSIGN(release::Verifier verifier, release::Verifier::prepare(key, signature));
        morvellan_server::system::http::Client client;
        release::DownloadRequest request{
            .request = release::http_agent(std::chrono::seconds(30), server_->url("/d/x-x86_64.AppImage"),
                                           ca_.ca_pem.string()),
            .file = folder / name,
            .expected_sha256 = sha256_hex(bytes),
            .trusted_comment = "c",
        };
        const auto done = release::download(client, std::move(request), verifier, [](std::uint64_t, auto) {});
        ASSERT_FALSE(done) << name;
        EXPECT_THAT(done.error(), StartsWith("Could not save the download: ")) << name;
    }
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(read_file(folder / "existing"), "old");
}

TEST_F(UpdateCheck, ALinkPlantedAsTheUpdatesFolderIsRefused) {
    const std::string bytes = patterned(4000);
    publish("v26.12.0", bytes);
    const fs::path target = morvellan_test::test_dir() / "elsewhere";
    fs::create_directories(target);
    fs::create_directories(cache_);
    fs::create_directory_symlink(target, cache_ / "updates");
    run_check(*u_->updates, u_->app, true);
    const Json state = Json::parse(text_of(snapshot_state(*u_->updates)));
    EXPECT_EQ(state["status"], "failed");
    EXPECT_THAT(state["message"].get<std::string>(), StartsWith("Could not save the download: "));
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(UpdateCheck, TwoChecksAtOnceRunOne) {
    const std::string bytes = patterned(100000);
    publish("v26.12.0", bytes);
    server_->put(std::string("/d/") + kName, bytes, UpdateServer::Form::Stalled);
    u_->configure([](UpdateConfig& c) { c.download_limit = std::chrono::seconds(3); });
    std::thread first([&] { run_check(*u_->updates, u_->app, false); });
    ASSERT_TRUE(u_->log->wait_for("downloading"));
    run_check(*u_->updates, u_->app, false);
    run_check(*u_->updates, u_->app, true);
    EXPECT_THAT(text_of(snapshot_state(*u_->updates)), HasSubstr("downloading"));
    EXPECT_TRUE(u_->updates->announce.load()) << "the running check clears the mark at its end";
    first.join();
    EXPECT_THAT(text_of(snapshot_state(*u_->updates)), HasSubstr("The download stopped: "));
    EXPECT_FALSE(u_->updates->announce.load());
    EXPECT_FALSE(u_->updates->checking.load());
    std::size_t manifests = 0;
    for (const auto& seen : server_->seen()) manifests += seen.path == "/latest.json";
    EXPECT_EQ(manifests, 1u);
}

}  // namespace
}  // namespace morvellan::updates::state

namespace morvellan::updates::state {
namespace {

// Folders that quits and killed launches left are removed by the next check, whatever their age,
// unless a live process holds them; the pending installer's folder, a link and what is not a
// check folder stay.
TEST_F(UpdateCheck, DownloadFoldersNoProcessHoldsGoAtTheNextCheck) {
    const fs::path updates = cache_ / "updates";
    const auto make = [&](const std::string& name, int days_old) {
        fs::create_directories(updates / name);
        std::ofstream(updates / name / "morvellan-26.12.0-x.AppImage") << "part";
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old);
        fs::last_write_time(updates / name / "morvellan-26.12.0-x.AppImage", when);
        fs::last_write_time(updates / name, when);
    };
    make("check-Old111", 8);
    make("check-New222", 0);
    make("check-Kept33", 30);
    make("notacheck-12", 30);
    MV_ASSERT_OK_AND_ASSIGN(release::CheckFolder held, release::check_folder(cache_));
    std::ofstream(held.path / "morvellan-26.12.0-x.AppImage") << "part";
    fs::create_directories(morvellan_test::test_dir() / "elsewhere");
    std::ofstream(morvellan_test::test_dir() / "elsewhere" / "mine") << "mine";
    fs::create_directory_symlink(morvellan_test::test_dir() / "elsewhere", updates / "check-Link44");
    set_pending_installer(updates / "check-Kept33" / "morvellan-26.12.0-x.AppImage", "00", *u_->updates);
    set(*u_, Ready{"26.12.0"});
    run_check(*u_->updates, u_->app, false);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(updates)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {"check-Kept33", "check-Link44", held.path.filename().string(), "notacheck-12"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(held.path / "morvellan-26.12.0-x.AppImage"));
    EXPECT_TRUE(fs::exists(morvellan_test::test_dir() / "elsewhere" / "mine"));
    // Once its holder lets go, the next check takes it.
    held.hold.reset();
    run_check(*u_->updates, u_->app, false);
    EXPECT_FALSE(fs::exists(held.path));
}

// Waits (a hang guard) for what another thread leaves in the file system.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(UpdateCheck, TheExitRemovesTheDownloadUnderWayAndKeepsNoneThatEndsAfterIt) {
    const std::string bytes = patterned(200000);
    publish("v26.12.0", bytes);
    server_->put(std::string("/d/") + kName, bytes, UpdateServer::Form::Stalled);
    std::thread check([&] { run_check(*u_->updates, u_->app, true); });
    ASSERT_TRUE(eventually([&] { return leftovers().size() == 2; })) << "the download file was never made";
    end_downloads(*u_->updates);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    server_.reset();  // ends the stalled answer
    check.join();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(u_->updates->pending_installer);

    // A download that ends whole after the exit began is no pending installer and leaves nothing.
    server_ = std::make_unique<UpdateServer>(ca_);
    u_ = fresh();
    publish("v26.12.0", bytes);
    // The exit begins at the first progress step, with the file open and half of it to come.
    u_->app.state().manage(std::make_shared<commands::support::Emitter>(
        commands::support::Emitter{[&](std::string_view, std::string json) {
            const Json state = Json::parse(json)["state"];
            if (state.value("status", "") == "downloading" && state["downloaded"].get<std::uint64_t>() > 0)
                end_downloads(*u_->updates);
        }}));
    run_check(*u_->updates, u_->app, true);
    EXPECT_EQ(text_of(snapshot_state(*u_->updates)), R"({"status":"failed","message":"The application is closing."})");
    EXPECT_FALSE(u_->updates->pending_installer);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace morvellan::updates::state
