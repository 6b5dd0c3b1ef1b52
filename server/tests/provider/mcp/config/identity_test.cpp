#include "provider/mcp/config/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "folders.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace morvellan_server::provider::mcp::config {
namespace {

namespace fs = std::filesystem;

McpServer sample() {
    McpServer s;
    s.command = "  npx\t";
    s.args = {"-y", "a/b", "\x01\x1f\""};
    s.env = {{"TOKEN", "s3cret"}, {"A", ""}};
    s.headers = {{"X", "é"}};
    return s;
}

std::string fnv1a(const std::string& text) {
    std::uint64_t h = 14695981039185153619ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(McpIdentity, TheCanonicalText) {
    EXPECT_EQ(
        identity_text(sample()),
        R"({"args":["-y","a/b","\u0001\u001f\""],"command":"npx","env":{"A":"","TOKEN":"s3cret"},"headers":{"X":"é"},"url":null})");
    McpServer http;
    http.url = "http://h/x?q=1";
    EXPECT_EQ(identity_text(http), R"({"args":[],"command":null,"env":{},"headers":{},"url":"http://h/x?q=1"})");
}

TEST(McpIdentity, KeyedAndKeptInTheDataFolder) {
    Folders f;
    f.data = morvellan_test::test_dir() / "data";
    ASSERT_TRUE(set_folders(f));
    const std::string id = server_identity(sample());
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Not the unkeyed hash a short secret could be solved from.
    EXPECT_NE(id, fnv1a(identity_text(sample())));
    EXPECT_EQ(mode_of(f.data / "mcp-identity.key"), 0600u);
    EXPECT_EQ(mode_of(f.data), 0700u);
    EXPECT_EQ(fs::file_size(f.data / "mcp-identity.key"), 32u);

    McpServer neutral = sample();
    neutral.disabled = true;
    neutral.disabledTools = {"x"};
    neutral.share = true;
    EXPECT_EQ(server_identity(neutral), id);
    McpServer secret = sample();
    secret.env["TOKEN"] = "s3creT";
    EXPECT_NE(server_identity(secret), id);

    // Another run reads the same key, so the identity holds across launches.
    const pid_t child = ::fork();
    if (child == 0) {
        auto key = identity_key(f.data);
        ::_exit(key && *key == morvellan_test::read_file(f.data / "mcp-identity.key") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(McpIdentity, ProcessesMakingTheKeyAtOnceEndWithOne) {
    const fs::path folder = morvellan_test::test_dir() / "race";
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 16; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto key = identity_key(folder);
            const std::string out = key ? *key : "failed: " + key.error();
            const bool ok = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
            ::_exit(ok ? 0 : 1);
        }
        ::close(fds[1]);
        children.emplace_back(pid, fds[0]);
    }
    std::set<std::string> keys;
    for (auto [pid, fd] : children) {
        std::string got;
        char buffer[128];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
        keys.insert(got);
    }
    ASSERT_EQ(keys.size(), 1u) << *keys.begin();
    EXPECT_EQ(*keys.begin(), morvellan_test::read_file(folder / "mcp-identity.key"));
    // Nothing but the key is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(McpIdentity, SomethingElseInTheKeysPlaceIsRefusedAndKept) {
    const fs::path folder = morvellan_test::test_dir() / "keys";
    fs::create_directories(folder);
    const fs::path outside = morvellan_test::test_dir() / "outside";
    std::ofstream(outside) << std::string(32, 'k');
    fs::create_symlink(outside, folder / "mcp-identity.key");
    EXPECT_FALSE(identity_key(folder));
    fs::remove(folder / "mcp-identity.key");
    std::ofstream(folder / "mcp-identity.key") << "short";
    EXPECT_FALSE(identity_key(folder));
    EXPECT_EQ(morvellan_test::read_file(folder / "mcp-identity.key"), "short");
    fs::remove(folder / "mcp-identity.key");
    fs::create_directory(folder / "mcp-identity.key");
    EXPECT_FALSE(identity_key(folder));
}

TEST(McpIdentity, BeforeTheFoldersAKeyOfThisRunWithOneWarning) {
    morvellan_test::LogCapture log;
    const std::string a = server_identity(sample());
    EXPECT_EQ(server_identity(sample()), a);
    const std::string text = log.take();
    EXPECT_NE(
        text.find("[warning] morvellan_server::provider::mcp::config: MCP server identities use a key of this run"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    // Asking did not fix the folders.
    EXPECT_FALSE(folders_are_set());
    Folders f;
    f.data = morvellan_test::test_dir();
    EXPECT_TRUE(set_folders(f));
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::config
