// The window's second scheme under Xvfb: the page loads an allowed local picture, and neither its
// sibling nor what a retargeted link leads to.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/table.h"
#include "logo/logo.h"
#include "shell/asset_scope.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "window/display.h"
#include "window/window.h"

namespace morvellan::window {
namespace {

namespace ct = morvellan::command_table;
namespace fs = std::filesystem;
using morvellan_test::Display;
using morvellan_test::pump_until;

TEST(AssetScheme, TheWindowLoadsTheAllowedPictureAndNotItsSibling) {
    Display display;
    if (!display.skip_reason().empty()) GTEST_SKIP() << display.skip_reason();
    const fs::path dir = fs::canonical(morvellan_test::test_dir()) / "pictures";
    const std::string png = logo::theme(std::nullopt).png;
    morvellan_test::write_file(dir / "shown.png", png);
    morvellan_test::write_file(dir / "sibling.png", png);
    fs::create_symlink(dir / "shown.png", dir / "link.png");

    std::vector<nlohmann::json> results;
    ct::CommandTable table;
    (void)table.set_body("log_renderer", [&](ct::Call& call) {
        results.push_back(nlohmann::json::parse(std::get<std::string>(call.arguments)));
        call.resolver.resolve("null");
    });
    const nlohmann::json urls = {shell::asset_url((dir / "shown.png").string()),
                                 shell::asset_url((dir / "sibling.png").string()),
                                 shell::asset_url((dir / "link.png").string())};
    Options options;
    options.local_data = morvellan_test::test_dir() / "local";
    options.assets["index.html"] = Asset{"text/html", R"(<!doctype html><script>
  const urls = )" + urls.dump() + R"(;
  Promise.all(urls.map((url) => new Promise((done) => {
    const image = new Image();
    image.onload = () => done("loaded " + image.naturalWidth);
    image.onerror = () => done("refused");
    image.src = url;
  }))).then((loads) => morvellan.invoke("log_renderer", { loads }));
</script>)"};
    const ct::AppHandle app;
    auto created = Window::create(table, app, std::move(options));
    ASSERT_TRUE(created) << created.error();
    // allow_preview's scope is the one the window registered.
    auto scope = app.state().get<shell::AssetScope>();
    ASSERT_NE(scope, nullptr);
    ASSERT_TRUE(scope->allow((dir / "link.png").string()));
    fs::remove(dir / "link.png");
    fs::create_symlink(dir / "sibling.png", dir / "link.png");

    (*created)->show_and_load();
    ASSERT_TRUE(pump_until([&] { return !results.empty(); }));
    EXPECT_EQ(results[0]["loads"], (nlohmann::json{"loaded 512", "refused", "refused"}));
    created->reset();
    while (g_main_context_iteration(nullptr, FALSE)) {}
}

}  // namespace
}  // namespace morvellan::window
