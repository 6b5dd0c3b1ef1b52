// The window's asset answers: a large preview is streamed from its file, by span for a Range
// request, without the file ever held in memory.
#include "window/asset_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/test_dir.h"

namespace morvellan::window {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSize = 2ull << 30;
constexpr std::uint64_t kMarkAt = 1000000;
const std::string kMark = "mark at a million";

std::size_t status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
    }
    return 0;
}

// Reads the stream to its end, keeping the first `keep` bytes; the count of all bytes read.
std::uint64_t drain(GInputStream* stream, std::string& kept, std::size_t keep) {
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, &error);
        if (n < 0) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return total;
        }
        if (n == 0) return total;
        if (kept.size() < keep)
            kept.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(n), keep - kept.size()));
        total += static_cast<std::uint64_t>(n);
    }
}

std::map<std::string, std::string> headers_of(const AssetResponse& response) {
    return {response.headers.begin(), response.headers.end()};
}

TEST(AssetStream, ATwoGigabyteVideoIsStreamedWholeOrFromTheSpanAsked) {
    const fs::path file = fs::canonical(morvellan_test::test_dir()) / "film.mp4";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ASSERT_EQ(::pwrite(fd, kMark.data(), kMark.size(), static_cast<off_t>(kMarkAt)),
                  static_cast<ssize_t>(kMark.size()));
        ::close(fd);
    }
    shell::AssetScope scope;
    ASSERT_TRUE(scope.allow(file.string()));
    const std::string url = shell::asset_url(file.string());

    // Resets the peak resident size, so that the peak below is the whole read's.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_kib("VmRSS:");
    AssetResponse whole = asset_response(scope, url, "");
    ASSERT_TRUE(whole.stream);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.mime, "video/mp4");
    EXPECT_EQ(whole.length, static_cast<std::int64_t>(kSize));
    EXPECT_EQ(headers_of(whole), (std::map<std::string, std::string>{{"Accept-Ranges", "bytes"}}));
    std::string head;
    EXPECT_EQ(drain(whole.stream.get(), head, kMarkAt + kMark.size()), kSize);
    const std::size_t peak = status_kib("VmHWM:");
    EXPECT_LT(peak, before + 16 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
    EXPECT_EQ(head.substr(kMarkAt), kMark);

    AssetResponse tail = asset_response(scope, url, "bytes=1000000-");
    ASSERT_TRUE(tail.stream);
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.length, static_cast<std::int64_t>(kSize - kMarkAt));
    EXPECT_EQ(headers_of(tail),
              (std::map<std::string, std::string>{{"Accept-Ranges", "bytes"},
                                                  {"Content-Range", "bytes 1000000-2147483647/2147483648"}}));
    char first[64] = {};
    ASSERT_EQ(g_input_stream_read(tail.stream.get(), first, kMark.size(), nullptr, nullptr),
              static_cast<gssize>(kMark.size()));
    EXPECT_EQ(std::string(first, kMark.size()), kMark);

    AssetResponse span = asset_response(scope, url, "bytes=1000005-1000006");
    ASSERT_TRUE(span.stream);
    EXPECT_EQ(span.status, 206);
    std::string two;
    EXPECT_EQ(drain(span.stream.get(), two, 16), 2U);
    EXPECT_EQ(two, "at");

    AssetResponse past = asset_response(scope, url, "bytes=2147483648-");
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(headers_of(past).at("Content-Range"), "bytes */2147483648");
    EXPECT_EQ(past.length, 0);

    // The scope's checks hold for a Range request as well.
    EXPECT_EQ(asset_response(scope, shell::asset_url((file.parent_path() / "other.mp4").string()), "bytes=0-").status,
              404);
    EXPECT_FALSE(asset_response(scope, "morvellan-asset://elsewhere/x", "bytes=0-").stream);
}

}  // namespace
}  // namespace morvellan::window
