// The release side without a server: the manifest's form, the decision, the download's choice and
// name, minisign through the real minisign, the progress steps and the private download folder.
#include "updates/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "updates/release_key.h"
#include "updates/state.h"

namespace morvellan::updates::release {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(UpdateRelease, ManifestsReadOrAreRefused) {
    struct Case {
        const char* text;
        const char* error;  // null: it reads
    };
    const Case cases[] = {
        {R"({"tag_name":"v1.0.0","assets":[]})", nullptr},
        {R"({"tag_name":"v1.0.0","body":null,"assets":[{"name":"a","browser_download_url":"u","digest":null,"signature":null}],"extra":{"x":[1]}})",
         nullptr},
        {R"({"tag_name":"v1.0.0","withdrawn":["1.0.0"],"assets":[]})", nullptr},
        {R"({"tag_name":"v1.0.0","tag_name":"v2.0.0","assets":[]})", "duplicate field `tag_name`"},
        {R"({"tag_name":"v1.0.0","assets":[{"name":"a","name":"b","browser_download_url":"u"}]})",
         "duplicate field `name`"},
        {R"({"assets":[]})", "missing field `tag_name`"},
        {R"({"tag_name":"v1.0.0"})", "missing field `assets`"},
        {R"({"tag_name":"v1.0.0","assets":[{"name":"a"}]})", "missing field `browser_download_url`"},
        {R"({"tag_name":1,"assets":[]})", "invalid type"},
        {R"({"tag_name":"v1","body":3,"assets":[]})", "invalid type"},
        {R"({"tag_name":"v1","withdrawn":null,"assets":[]})", "invalid type"},
        {R"({"tag_name":"v1","withdrawn":[1],"assets":[]})", "invalid type"},
        {R"(["v1.0.0",null,[],[]])", "invalid type"},
        {"\xff\xfe{", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const Result<Release> read = read_release(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.text;
        }
    }
    MV_ASSERT_OK_AND_ASSIGN(Release release, read_release(R"({"tag_name":"vv2.0.0","assets":[]})"));
    EXPECT_TRUE(release.withdrawn.empty());
    EXPECT_EQ(release_version(release.tag_name), "2.0.0");
}

TEST(UpdateRelease, WhatCountsAsAnUpdate) {
    struct Case {
        std::string tag;
        std::vector<std::string> withdrawn;
        bool newer;
        bool withdrawn_here;
    };
    const std::string running = "26.11.10";
    const Case cases[] = {
        {"v26.12.0", {}, true, false},
        {"26.11.10", {}, false, false},
        {"26.11.10-beta.1", {}, false, false},
        {"latest", {}, false, false},
        {"26.11.9", {"v26.11.10"}, false, true},
        {"latest", {"vv26.11.10"}, false, true},
        {"26.11.9", {"26.11.10 "}, false, false},  // byte for byte
        {"26.11.11", {}, true, false},
        {"26.11.10+build.2", {}, true, false},  // equal precedence: the build metadata decides
        {"27.0.0-rc.1", {}, true, false},
        {"026.12.0", {}, false, false},  // a leading zero is no semantic version
        {"26.12", {}, false, false},
        {"26.12.0.1", {}, false, false},
        {" 26.12.0", {}, false, false},
        {"26.12.0-", {}, false, false},
        {"26.12.0-01", {}, false, false},
        {"26.12.0+", {}, false, false},
        {"99999999999999999999999.0.0", {}, true, false},  // numbers by value, never overflowing
    };
    for (const Case& c : cases) {
        const std::string version = release_version(c.tag);
        EXPECT_EQ(is_newer(version, running), c.newer) << c.tag;
        EXPECT_EQ(is_withdrawn(c.withdrawn, running), c.withdrawn_here) << c.tag;
    }
    // The precedence rules themselves, pairwise.
    const std::vector<std::string> ordered = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                              "1.0.0+build.1", "1.0.0+build.2", "1.0.0+build.10",   "1.0.1",
                                              "1.10.0",        "2.0.0"};
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            EXPECT_EQ(is_newer(ordered[j], ordered[i]), j > i) << ordered[j] << " over " << ordered[i];
        }
    }
}

TEST(UpdateRelease, TheDownloadIsTheFirstAppImageOfThisMachine) {
    const auto asset = [](std::string name) { return Asset{std::move(name), "https://h/" + name, "sha256:x", "s"}; };
    struct Case {
        std::vector<std::string> names;
        std::optional<std::size_t> chosen;
    };
    const Case cases[] = {
        {{"app.zip", "Morvellan_26.12.0-x86_64.AppImage"}, 1},
        {{"Morvellan-1-x86_64.AppImage", "Morvellan-2-x86_64.AppImage"}, 0},
        {{"Morvellan-x86_64.appimage"}, std::nullopt},  // letter case exact
        {{"Morvellan-x86_64.AppImage.zsync", "x86_64.AppImage"}, std::nullopt},
        {{"Morvellan-aarch64.AppImage"}, std::nullopt},
        {{"Morvellan_x86_64.AppImage"}, std::nullopt},
        {{"App_26.12.0_x64-setup.exe"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<Asset> assets;
        for (const std::string& name : c.names) assets.push_back(asset(name));
        const Asset* chosen = choose_asset(assets, "x86_64");
        if (!c.chosen) {
            EXPECT_EQ(chosen, nullptr) << (c.names.empty() ? "" : c.names[0]);
        } else {
            EXPECT_EQ(chosen, &assets[*c.chosen]) << c.names[*c.chosen];
        }
    }
    std::vector<Asset> arm = {asset("Morvellan-x86_64.AppImage"), asset("Morvellan-aarch64.AppImage")};
    EXPECT_EQ(choose_asset(arm, "aarch64"), &arm[1]);
}

TEST(UpdateRelease, TheDownloadsNameIsOneComponent) {
    struct Case {
        std::string version;
        std::string url;
        std::string name;  // empty: refused
    };
    const Case cases[] = {
        {"26.12.0", "https://h/d/App-x86_64.AppImage", "morvellan-26.12.0-App-x86_64.AppImage"},
        {"26.12.0", "App-x86_64.AppImage", "morvellan-26.12.0-App-x86_64.AppImage"},
        {"26.12.0", "https://h/d/", ""},
        {"26.12.0", "https://h/..", ""},
        {"..", "https://h/a.AppImage", ""},
        {"a/b", "https://h/a.AppImage", ""},
        {"", "https://h/a.AppImage", ""},
        {std::string("1\0", 2), "https://h/a.AppImage", ""},
    };
    for (const Case& c : cases) {
        const Result<std::string> name = download_name(c.version, c.url);
        if (c.name.empty()) {
            ASSERT_FALSE(name) << c.url;
            EXPECT_THAT(name.error(), StartsWith("Could not save the download: "));
        } else {
            EXPECT_EQ(name.value_or(""), c.name);
        }
    }
}

TEST(UpdateRelease, ProgressStepsAreBounded) {
    // A declared 1,000,000 bytes: a report each time the count crosses a multiple of 10,000, at
    // most once per read.
    struct Case {
        std::optional<std::uint64_t> total;
        std::uint64_t size;
        std::uint64_t read;
        std::vector<std::uint64_t> reported;  // empty: only the count is checked
        std::size_t count;
    };
    std::vector<std::uint64_t> every_step;
    for (std::uint64_t at = 10000; at <= 1000000; at += 10000) every_step.push_back(at);
    const Case cases[] = {
        {1000000, 1000000, 10000, every_step, 100},
        {1000000, 1000000, 65536, {}, 16},  // one per read: 15 full reads and the last
        {1000000, 1000000, 1000000, {1000000}, 1},
        {std::nullopt, 3670016, 65536, {1048576, 2097152, 3145728}, 3},
        {std::nullopt, 1048575, 65535, {}, 0},
        {50, 50, 1, {}, 50},  // a size under 100 bytes: a step of 1
    };
    for (const Case& c : cases) {
        Progress progress(c.total);
        std::vector<std::uint64_t> reported;
        for (std::uint64_t done = 0; done < c.size;) {
            const std::uint64_t n = std::min(c.read, c.size - done);
            done += n;
            if (progress.add(n)) reported.push_back(progress.downloaded());
        }
        EXPECT_EQ(reported.size(), c.count) << c.size << " in reads of " << c.read;
        if (!c.reported.empty()) {
            EXPECT_EQ(reported, c.reported);
        }
    }
}

TEST(UpdateRelease, HexDigestIsLowerCaseTwoDigitsAByte) {
    EXPECT_EQ(state::hex_digest(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(state::hex_digest(""), "");
}

TEST(UpdateRelease, TheAgentSendsOurNameAndOneLimit) {
    const http::Request request = http_agent(std::chrono::seconds(30), "https://h/latest.json", "/ca.pem");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, "User-Agent");
    EXPECT_EQ(request.headers[0].value, "Morvellan/26.11.10");
    EXPECT_EQ(request.whole_limit, std::chrono::milliseconds(30000));
    EXPECT_EQ(request.max_redirects, 10);
    EXPECT_TRUE(request.https_only);
    EXPECT_EQ(request.ca_file, "/ca.pem");
}

class UpdateReleaseSignatures : public ::testing::Test {
protected:
    ReleaseKey key_{morvellan_test::test_dir() / "key"};
    ReleaseKey other_{morvellan_test::test_dir() / "other"};
    const std::string bytes_ = std::string(200000, 'a') + std::string("\0\xff\x80", 3);
};

Status verify(const PublicKey& key, const std::string& signature_text, const std::string& bytes,
              std::optional<std::string_view> comment) {
    const Signature signature = MV_TRY(decode_signature(signature_text));
    Verifier verifier = MV_TRY(Verifier::prepare(key, signature));
    // Fed in uneven pieces, as a download comes.
    for (std::size_t at = 0; at < bytes.size(); at += 7777) verifier.update(std::string_view(bytes).substr(at, 7777));
    return verifier.finish(comment);
}

TEST_F(UpdateReleaseSignatures, PublicKeysDecode) {
    MV_ASSERT_OK(decode_public_key(key_.public_key()));
    const std::string cases[] = {"", "RWQ", key_.public_key() + "A", std::string(56, '!'),
                                 "RUR" + key_.public_key().substr(3)};
    for (const std::string& text : cases) EXPECT_FALSE(decode_public_key(text)) << text;
}

TEST_F(UpdateReleaseSignatures, OnlyOurKeyOverTheseBytesWithThisCommentVerifies) {
    MV_ASSERT_OK_AND_ASSIGN(PublicKey key, decode_public_key(key_.public_key()));
    const std::string comment = "morvellan 26.12.0 Morvellan-x86_64.AppImage";
    const std::string good = key_.sign(bytes_, comment);
    MV_EXPECT_OK(verify(key, good, bytes_, comment));
    MV_EXPECT_OK(verify(key, good, bytes_, std::nullopt));

    std::string changed = bytes_;
    changed[100000] ^= 1;
    EXPECT_EQ(verify(key, good, changed, comment).error(), unsigned_download_error());
    EXPECT_EQ(verify(key, good, bytes_, "morvellan 26.11.9 Morvellan-x86_64.AppImage").error(),
              unsigned_download_error());
    // A trusted comment edited in the file breaks the global signature.
    std::string edited = good;
    edited.replace(edited.find(comment), comment.size(), "morvellan 26.12.1 Morvellan-x86_64.AppImage");
    EXPECT_EQ(verify(key, edited, bytes_, std::nullopt).error(), unsigned_download_error());

    const Result<Signature> another = decode_signature(other_.sign(bytes_, comment));
    ASSERT_TRUE(another);
    EXPECT_THAT(Verifier::prepare(key, *another).error(), HasSubstr("another key"));
    const Result<Signature> legacy = decode_signature(key_.sign(bytes_, comment, true));
    ASSERT_TRUE(legacy);
    EXPECT_THAT(Verifier::prepare(key, *legacy).error(), HasSubstr("legacy"));
    MV_EXPECT_OK(verify_bytes(key, good, bytes_));
    EXPECT_FALSE(verify_bytes(key, good, changed));
}

TEST_F(UpdateReleaseSignatures, GarbageDoesNotDecode) {
    const std::string good = key_.sign(bytes_, "c");
    std::string crlf;
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    MV_EXPECT_OK(decode_signature(crlf));
    const std::string cases[] = {
        "",
        "garbage",
        good.substr(0, good.rfind("trusted comment")),
        "untrusted comment: x\nnot base64!\ntrusted comment: y\nAAAA\n",
        "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
        "untrusted: x" + good.substr(good.find('\n')),
        std::string("\xff\xfe\x00", 3),
    };
    for (const std::string& text : cases) EXPECT_FALSE(decode_signature(text)) << text;
}

class UpdateReleaseFolders : public ::testing::Test {
protected:
    fs::path cache_ = morvellan_test::test_dir() / "cache";
};

TEST_F(UpdateReleaseFolders, EachCheckHasAPrivateFolderInAPrivateUpdatesFolder) {
    MV_ASSERT_OK_AND_ASSIGN(CheckFolder held_first, check_folder(cache_));
    MV_ASSERT_OK_AND_ASSIGN(CheckFolder held_second, check_folder(cache_));
    const fs::path& first = held_first.path;
    EXPECT_NE(first, held_second.path);
    EXPECT_EQ(first.parent_path(), cache_ / "updates");
    struct stat info {};
    ASSERT_EQ(::stat((cache_ / "updates").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A folder left open to others is closed again.
    fs::permissions(cache_ / "updates", fs::perms(0755));
    MV_ASSERT_OK(check_folder(cache_));
    ASSERT_EQ(::stat((cache_ / "updates").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(UpdateReleaseFolders, ALinkAFileOrAnotherUsersFolderIsRefused) {
    const fs::path target = morvellan_test::test_dir() / "elsewhere";
    fs::create_directories(target);
    fs::create_directories(cache_);
    fs::create_directory_symlink(target, cache_ / "updates");
    Result<CheckFolder> linked = check_folder(cache_);
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error(), StartsWith("Could not save the download: "));
    EXPECT_TRUE(fs::is_empty(target));

    fs::remove(cache_ / "updates");
    std::ofstream(cache_ / "updates") << "x";
    EXPECT_FALSE(check_folder(cache_));

    fs::remove(cache_ / "updates");
    fs::create_directory(cache_ / "updates");
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || ::geteuid() != 0) GTEST_SKIP() << "no other user to give the folder to";
    ASSERT_EQ(::chown((cache_ / "updates").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    Result<CheckFolder> foreign = check_folder(cache_);
    ASSERT_FALSE(foreign);
    EXPECT_THAT(foreign.error(), HasSubstr("is not a folder of this user's"));
    EXPECT_TRUE(fs::is_empty(cache_ / "updates"));
}

}  // namespace
}  // namespace morvellan::updates::release
