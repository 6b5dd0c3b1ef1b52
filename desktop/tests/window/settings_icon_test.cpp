// save_settings in the window shell: the window's icon follows a changed logo once, after the
// save, and is left alone for the same logo and for a save that failed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/table.h"
#include "commands/app_icon.h"
#include "commands/command_server.h"
#include "commands/settings.h"
#include "commands/write_lock.h"
#include "json/codec.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "window/display.h"
#include "window/window.h"

namespace morvellan::window {
namespace {

namespace ct = morvellan::command_table;
using nlohmann::json;

class SettingsCommandsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.skip_reason().empty()) GTEST_SKIP() << display_.skip_reason();
        auto server = commands::quiet_server();
        MV_ASSERT_OK(server);
        server_ = *server;
        Options options;
        options.assets = embedded_assets();
        options.local_data = morvellan_test::test_dir() / "local";
        auto created = Window::create(table_, ct::AppHandle(), std::move(options));
        ASSERT_TRUE(created) << created.error();
        window_ = std::move(*created);
        // As the shell wires it, with each call counted and the logo stored at that moment kept.
        state_->manage(server_);
        state_->manage(
            std::make_shared<commands::AppIcon>(commands::AppIcon{[this](const std::optional<std::string>& logo) {
                calls_.push_back(logo.value_or("none") + " stored " +
                                 server_->store->read_settings().logo.value_or("none"));
                window_->apply_app_icon(logo);
            }}));
        MV_ASSERT_OK(commands::register_settings_commands(table_));
    }
    void TearDown() override {
        window_.reset();
        if (display_.skip_reason().empty()) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
        }
    }

    ct::Answer save(const json& logo) {
        json settings = json::parse(morvellan_server::json::to_text(server_->store->read_settings()));
        settings["logo"] = logo;
        return commands::call_at_once(table_, "save_settings", json{{"settings", settings}}.dump(), state_);
    }
    GdkPixbuf* icon() { return gtk_window_get_icon(window_->gtk_window()); }

    morvellan_test::Display display_;
    ct::CommandTable table_;
    std::shared_ptr<ct::ManagedState> state_ = std::make_shared<ct::ManagedState>();
    std::shared_ptr<morvellan_server::Server> server_;
    std::unique_ptr<Window> window_;
    std::vector<std::string> calls_;
};

TEST_F(SettingsCommandsWindow, TheIconIsSetOnceAfterASuccessfulSaveOfAChangedLogo) {
    EXPECT_EQ(icon(), nullptr);
    ASSERT_EQ(save(nullptr).json, "null");
    EXPECT_EQ(calls_, std::vector<std::string>{});
    EXPECT_EQ(icon(), nullptr);

    ASSERT_EQ(save("midnight").json, "null");
    EXPECT_EQ(calls_, std::vector<std::string>{"midnight stored midnight"});
    GdkPixbuf* const set = icon();
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(set), 512);

    ASSERT_EQ(save("midnight").json, "null");
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_EQ(icon(), set);

    {
        morvellan_test::HeldWriteLock lock(std::filesystem::path(std::getenv("HOME")) /
                                           ".local/share/morvellan/morvellan.db");
        ASSERT_TRUE(lock.held());
        const ct::Answer failed = save(nullptr);
        EXPECT_FALSE(failed.resolved) << failed.json;
    }
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_EQ(icon(), set);
    EXPECT_EQ(server_->store->read_settings().logo, "midnight");
}

}  // namespace
}  // namespace morvellan::window
