#include "shell/asset_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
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
