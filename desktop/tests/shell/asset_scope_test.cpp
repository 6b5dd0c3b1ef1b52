#include "shell/asset_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan::shell {
namespace {

namespace fs = std::filesystem;
using morvellan_test::write_file;

std::string url_of(const fs::path& path) { return asset_url(path.string()); }

TEST(AssetScheme, ServesTheAllowedFileAloneAndNothingOnceItsLinkIsRetargeted) {
    const fs::path dir = fs::canonical(morvellan_test::test_dir()) / "odd name %20 \xff";
    write_file(dir / "shown.png", "picture");
    write_file(dir / "sibling.png", "other");
    write_file(dir / "later.png", "later");
    fs::create_symlink(dir / "shown.png", dir / "link.png");
    AssetScope scope;
    MV_ASSERT_OK(scope.allow((dir / "link.png").string()));

    // By the link or by the file: the file's bytes, typed by its real name.
    for (const fs::path& asked : {dir / "link.png", dir / "shown.png"}) {
        const ServedAsset served = serve_asset(scope, url_of(asked) + "?v=1#top");
        EXPECT_EQ(served.status, 200) << asked;
        EXPECT_EQ(served.mime, "image/png");
        EXPECT_EQ(served.bytes, "picture");
    }
    struct Row {
        std::string url;
        int status;
    };
    const Row rows[] = {
        {url_of(dir / "sibling.png"), 403},
        {url_of(dir), 403},
        {url_of(dir / "missing.png"), 404},
        {url_of(dir / "shown.png").substr(0, url_of(dir / "shown.png").size() - 1) + "%", 400},
        {url_of(dir / "shown.png") + "%00", 400},
        {"morvellan://app/index.html", 400},
        {"morvellan-asset://elsewhere" + (dir / "shown.png").string(), 400},
        {url_of(dir / "shown.png").replace(url_of(dir / "shown.png").find("%20"), 3, "%2"), 400},
    };
    for (const Row& row : rows) {
        const ServedAsset served = serve_asset(scope, row.url);
        EXPECT_EQ(served.status, row.status) << row.url;
        EXPECT_EQ(served.bytes, "") << row.url;
    }

    // The link now leads elsewhere: through it nothing is served; the allowed file still is.
    fs::remove(dir / "link.png");
    fs::create_symlink(dir / "later.png", dir / "link.png");
    EXPECT_EQ(serve_asset(scope, url_of(dir / "link.png")).status, 403);
    EXPECT_EQ(serve_asset(scope, url_of(dir / "shown.png")).bytes, "picture");

    // The allowed name swapped for a FIFO, then for a link to a sibling: served neither, at once.
    fs::rename(dir / "shown.png", dir / "kept.png");
    ASSERT_EQ(::mkfifo((dir / "shown.png").c_str(), 0600), 0);
    EXPECT_EQ(serve_asset(scope, url_of(dir / "shown.png")).status, 403);
    fs::remove(dir / "shown.png");
    fs::create_symlink(dir / "sibling.png", dir / "shown.png");
    EXPECT_EQ(serve_asset(scope, url_of(dir / "shown.png")).status, 403);
}

TEST(AssetScheme, OnlyExistingRegularFilesAreAllowed) {
    const fs::path dir = fs::canonical(morvellan_test::test_dir());
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    AssetScope scope;
    for (const fs::path& path : {dir / "folder", dir / "fifo", dir / "dangling", dir / "missing"}) {
        EXPECT_EQ(scope.allow(path.string()).error(), path.string() + " is no longer there");
        EXPECT_EQ(serve_asset(scope, url_of(path)).bytes, "");
    }
}

TEST(AssetScheme, ARangeHeaderAsksForOneSpanOrTheWholeFile) {
    struct Row {
        std::string header;
        int status;
        std::uint64_t first, length;
    };
    const Row rows[] = {
        {"", 200, 0, 1000},
        {"bytes=0-", 206, 0, 1000},
        {"bytes=100-199", 206, 100, 100},
        {" Bytes=100 - 199 ", 206, 100, 100},
        {"bytes=900-5000", 206, 900, 100},
        {"bytes=-10", 206, 990, 10},
        {"bytes=-5000", 206, 0, 1000},
        {"bytes=999-", 206, 999, 1},
        {"bytes=1000-", 416, 0, 0},
        {"bytes=-0", 416, 0, 0},
        {"bytes=5-4", 200, 0, 1000},
        {"bytes=0-1,5-6", 200, 0, 1000},
        {"items=0-1", 200, 0, 1000},
        {"bytes=x-", 200, 0, 1000},
        {"bytes=99999999999999999999-", 200, 0, 1000},
    };
    for (const Row& row : rows) {
        const RangeAnswer answer = answer_range(row.header, 1000);
        EXPECT_EQ(answer.status, row.status) << row.header;
        if (row.status != 416) {
            EXPECT_EQ(answer.span.first, row.first) << row.header;
            EXPECT_EQ(answer.span.length, row.length) << row.header;
        }
    }
    EXPECT_EQ(answer_range("bytes=0-", 0).status, 416);
}

// An answer holds at most 16 MiB: a larger file is served by span, and refused whole with its size.
TEST(AssetScheme, ALargeFileIsServedBySpanAndRefusedWhole) {
    const fs::path dir = fs::canonical(morvellan_test::test_dir());
    const fs::path file = dir / "large.bin";
    write_file(file, "");
    fs::resize_file(file, kServedLimit + 1);
    {
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(1000000);
        out << "here";
    }
    AssetScope scope;
    MV_ASSERT_OK(scope.allow(file.string()));
    const std::string url = url_of(file);

    const ServedAsset whole = serve_asset(scope, url);
    EXPECT_EQ(whole.status, 413);
    EXPECT_EQ(whole.size, kServedLimit + 1);
    EXPECT_EQ(whole.bytes, "");
    EXPECT_EQ(
        whole.error,
        "The file is 16777217 bytes, more than the 16 MiB (16777216 bytes) one answer holds: ask for a range of it");

    const ServedAsset span = serve_asset(scope, url, std::pair<std::uint64_t, std::uint64_t>{1000000, 1000003});
    EXPECT_EQ(span.status, 206);
    EXPECT_EQ(span.mime, "application/octet-stream");
    EXPECT_EQ(span.bytes, "here");
    const ServedAsset end = serve_asset(scope, url, std::pair<std::uint64_t, std::uint64_t>{kServedLimit, 1ull << 40});
    EXPECT_EQ(end.status, 206);
    EXPECT_EQ(end.bytes, std::string(1, '\0'));
    EXPECT_EQ(
        serve_asset(scope, url, std::pair<std::uint64_t, std::uint64_t>{kServedLimit + 1, kServedLimit + 5}).status,
        416);
    EXPECT_EQ(serve_asset(scope, url, std::pair<std::uint64_t, std::uint64_t>{5, 4}).status, 416);
    EXPECT_EQ(serve_asset(scope, url, std::pair<std::uint64_t, std::uint64_t>{0, kServedLimit}).status, 413);
    EXPECT_EQ(serve_asset(scope, url_of(dir / "other.bin"), std::pair<std::uint64_t, std::uint64_t>{0, 1}).status, 404);
}

// Allowing and serving from several threads at once: the scope is shared by the event loop and
// the web view's loads.
TEST(AssetScheme, AllowsAndLoadsFromManyThreads) {
    const fs::path dir = fs::canonical(morvellan_test::test_dir());
    AssetScope scope;
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const fs::path file = dir / ("f-" + std::to_string(t) + "-" + std::to_string(i) + ".txt");
                write_file(file, file.filename().string());
                EXPECT_TRUE(scope.allow(file.string()).ok());
                EXPECT_EQ(serve_asset(scope, url_of(file)).bytes, file.filename().string());
            }
        });
    }
    for (auto& worker : workers) worker.join();
}

}  // namespace
}  // namespace morvellan::shell
