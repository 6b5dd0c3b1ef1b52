#include "window/window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/args.h"
#include "command_table/table.h"
#include "support/test_dir.h"
#include "window/display.h"

namespace morvellan::window {
namespace {

namespace ct = morvellan::command_table;
using morvellan_test::Display;
using morvellan_test::pump_until;
using morvellan_test::Watcher;

// Each call of the report command: its arguments object; the sizes the window reported written
// for the channel's messages.
struct Reports {
    std::vector<nlohmann::json> calls;
    std::vector<std::size_t> written;
};

// A table whose "log_renderer" (answered at once) records its arguments and answers n + 1, and
// whose "read_log" (a task on the pool) echoes its arguments.
std::unique_ptr<ct::CommandTable> reporting_table(Reports& reports) {
    auto table = std::make_unique<ct::CommandTable>();
    (void)table->set_body("log_renderer", [&reports](ct::Call& call) {
        const auto args = nlohmann::json::parse(std::get<std::string>(call.arguments));
        reports.calls.push_back(args);
        call.resolver.resolve(args.contains("n") ? nlohmann::json{{"n", args["n"].get<int>() + 1}}.dump() : "null");
    });
    (void)table->set_body("read_log", [](ct::Call& call) {
        call.resolver.resolve(nlohmann::json{
            {"echo", nlohmann::json::parse(std::get<std::string>(call.arguments))},
            {"worker", true}}.dump());
    });
    // Sends three messages on the call's channel, from a worker.
    (void)table->set_body("watch_agents", [&reports](ct::Call& call) {
        auto channel = ct::read_arg<ct::Channel>(call, "onChange");
        if (!channel) {
            call.resolver.reject(channel.error());
            return;
        }
        std::thread([c = *channel, &reports] {
            for (int i = 0; i < 3; ++i) {
                c.send(std::to_string(i * 10), [&reports](std::size_t bytes) { reports.written.push_back(bytes); });
            }
        }).join();
        call.resolver.resolve("null");
    });
    return table;
}

Options page(std::string html) {
    Options options;
    options.assets["index.html"] = Asset{"text/html", std::move(html)};
    options.local_data = morvellan_test::test_dir() / "local";
    return options;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.skip_reason().empty()) GTEST_SKIP() << display_.skip_reason();
    }
    // Answers and scripts still posted when the window went run now, so nothing is left held.
    void TearDown() override {
        if (display_.skip_reason().empty()) {
            while (g_main_context_iteration(nullptr, FALSE)) {}
        }
    }
    Display display_;
};

// The hostile case first: a sandboxed frame (an origin of its own) inside the application's page
// posts to the handler, and so does the page itself without the bridge's token.
TEST_F(WindowTest, RefusesCommandsFromAnotherOriginAndWithoutTheToken) {
    Reports reports;
    auto table = reporting_table(reports);
    auto created = Window::create(*table, ct::AppHandle(), page(R"(<!doctype html><body>
<script>
  window.addEventListener("message", (e) => { morvellan.invoke("log_renderer", { from: "frame", text: String(e.data) }); });
  window.webkit.messageHandlers.morvellan.postMessage({ token: "guess", cmd: "log_renderer", args: "{}" })
    .then(() => "answered", (e) => "refused: " + e.message)
    .then((text) => morvellan.invoke("log_renderer", { from: "page", text }));
</script>
<iframe sandbox="allow-scripts" srcdoc="<script>
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.morvellan;
  if (!h) parent.postMessage('no handler', '*');
  else h.postMessage({ token: '', cmd: 'log_renderer', args: '{}' })
    .then(() => parent.postMessage('answered', '*'), (e) => parent.postMessage('refused: ' + e.message, '*'));
</script>"></iframe></body>)"));
    ASSERT_TRUE(created) << created.error();
    (*created)->show_and_load();
    ASSERT_TRUE(pump_until([&] { return reports.calls.size() >= 2; }));

    std::map<std::string, std::string> seen;
    for (const auto& call : reports.calls)
        seen[call.at("from").get<std::string>()] = call.at("text").get<std::string>();
    EXPECT_EQ(reports.calls.size(), 2u);  // only the two reports reached the table
    EXPECT_EQ(seen["page"], "refused: refused: not the application's page");
    EXPECT_EQ(seen["frame"], "refused: refused: not the application's page");
}

TEST_F(WindowTest, NavigationAwayOpensInTheBrowserAndThePageStays) {
    Reports reports;
    auto table = reporting_table(reports);
    std::vector<std::string> opened;
    Options options = page(R"(<!doctype html><script>
  morvellan.invoke("log_renderer", { step: "loaded" }).then(() => { location.href = "https://example.invalid/away"; });
</script>)");
    options.open_external = [&](const std::string& url) { opened.push_back(url); };
    auto created = Window::create(*table, ct::AppHandle(), std::move(options));
    ASSERT_TRUE(created) << created.error();
    (*created)->show_and_load();
    ASSERT_TRUE(pump_until([&] { return !opened.empty(); }));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/away"});
    EXPECT_EQ(std::string(webkit_web_view_get_uri((*created)->web_view())), "morvellan://app/index.html");
    // The page still sends commands after the refused navigation.
    (*created)->emit("probe", "{}");
    webkit_web_view_evaluate_javascript((*created)->web_view(), "morvellan.invoke('log_renderer', {step: 'after'})", -1,
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(pump_until([&] { return reports.calls.size() >= 2; }));
    EXPECT_EQ(reports.calls.back(), (nlohmann::json{{"step", "after"}}));
}

TEST_F(WindowTest, CommandsRoundTripAndEventsArriveInOrder) {
    Reports reports;
    auto table = reporting_table(reports);
    auto created = Window::create(*table, ct::AppHandle(), page(R"(<!doctype html><script>
  const got = [];
  morvellan.listen("agent-event", (v) => {
    got.push(v.n);
    if (got.length === 400) morvellan.invoke("log_renderer", { events: got });
  });
  (async () => {
    const now = await morvellan.invoke("log_renderer", { n: 41 });
    const task = await morvellan.invoke("read_log", { path: "a\u00e9\"b" });
    let missing;
    try { await morvellan.invoke("Get_thread", {}); } catch (e) { missing = e; }
    const frames = [];
    await new Promise((done) => {
      morvellan.invoke("watch_agents", { onChange: morvellan.channel((v) => { frames.push(v); if (frames.length === 3) done(); }) });
    });
    morvellan.invoke("log_renderer", { results: [now, task, missing, frames] });
  })();
</script>)"));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    window.show_and_load();
    ASSERT_TRUE(pump_until([&] { return !reports.calls.empty() && reports.calls.back().contains("results"); }));
    EXPECT_EQ(reports.calls.back()["results"][0], (nlohmann::json{{"n", 42}}));
    EXPECT_EQ(reports.calls.back()["results"][1],
              (nlohmann::json{{"echo", {{"path", "a\u00e9\"b"}}}, {"worker", true}}));
    EXPECT_EQ(reports.calls.back()["results"][2], "Command Get_thread not found");
    EXPECT_EQ(reports.calls.back()["results"][3], (nlohmann::json{0, 10, 20}));
    // Each message is reported once, on the main loop, once the page has run it.
    ASSERT_TRUE(pump_until([&] { return reports.written.size() >= 3; }));
    EXPECT_EQ(reports.written, (std::vector<std::size_t>{1, 2, 2}));

    // Two threads emit at once through the sink's callable; each thread's events keep their order.
    const event_sink::Shell shell = window.sink_shell(nullptr);
    std::thread first([&] {
        for (int i = 0; i < 200; ++i) shell.emit("agent-event", nlohmann::json{{"n", i}}.dump());
    });
    std::thread second([&] {
        for (int i = 200; i < 400; ++i) shell.emit("agent-event", nlohmann::json{{"n", i}}.dump());
    });
    first.join();
    second.join();
    ASSERT_TRUE(pump_until([&] { return reports.calls.back().contains("events"); }));
    std::vector<int> low, high;
    for (int n : reports.calls.back()["events"].get<std::vector<int>>()) (n < 200 ? low : high).push_back(n);
    std::vector<int> want_low(200), want_high(200);
    for (int i = 0; i < 200; ++i) want_low[i] = i, want_high[i] = 200 + i;
    EXPECT_EQ(low, want_low);
    EXPECT_EQ(high, want_high);
}

TEST_F(WindowTest, TheBuiltInPageLoadsFromTheSchemeAndAReloadStartsANewPage) {
    std::vector<std::string> asked;
    ct::CommandTable table;
    std::weak_ptr<ct::Page> first_page;
    (void)table.set_body("get_settings", [&](ct::Call& call) {
        asked.push_back(call.view.window_label);
        if (first_page.expired()) first_page = call.view.page;
        call.resolver.resolve("{}");
    });
    Options options;
    options.assets = embedded_assets();
    options.local_data = morvellan_test::test_dir() / "local";
    int loads = 0;
    options.on_page_load = [&](std::string_view label) {
        EXPECT_EQ(label, "main");
        ++loads;
    };
    auto created = Window::create(table, ct::AppHandle(), std::move(options));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    window.apply_app_icon(std::string("midnight"));
    GdkPixbuf* icon = gtk_window_get_icon(window.gtk_window());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 512);

    window.show_and_load();
    ASSERT_TRUE(pump_until([&] { return asked.size() == 1; }));
    EXPECT_EQ(loads, 1);
    const ct::Channel old_channel(1, first_page);
    EXPECT_TRUE(old_channel.send("1"));
    webkit_web_view_reload(window.web_view());
    ASSERT_TRUE(pump_until([&] { return asked.size() == 2; }));
    EXPECT_EQ(loads, 2);
    EXPECT_FALSE(old_channel.send("2"));  // the reloaded page's channels are gone
    EXPECT_EQ(asked, (std::vector<std::string>{"main", "main"}));
}

TEST_F(WindowTest, WithoutAStatusNotifierHostClosingQuits) {
    ct::CommandTable table;
    auto created = Window::create(table, ct::AppHandle(), page("<!doctype html><p>close me</p>"));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    const Status tray = window.create_tray();
    ASSERT_FALSE(tray);
    EXPECT_TRUE(tray.error().starts_with("no StatusNotifier host answers")) << tray.error();
    EXPECT_FALSE(window.tray_available());
    window.show_and_load();
    g_idle_add(
        [](gpointer w) -> gboolean {
            gtk_window_close(static_cast<GtkWindow*>(w));
            return G_SOURCE_REMOVE;
        },
        window.gtk_window());
    EXPECT_EQ(window.run(), 0);
}

TEST_F(WindowTest, WithAStatusNotifierHostClosingHidesAndTheTrayShowsAndQuits) {
    Watcher watcher(display_.bus_address());
    ASSERT_TRUE(watcher.ready());
    ct::CommandTable table;
    auto created = Window::create(table, ct::AppHandle(), page("<!doctype html><p>hide me</p>"));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    const Status tray = window.create_tray();
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_TRUE(window.tray_available());
    window.show_and_load();
    ASSERT_TRUE(pump_until([&] { return watcher.items_registered() > 0; }));

    // The steps run inside the loop: were the close to quit, run() would return before the rest.
    struct Steps {
        Window* window;
        std::vector<bool> visible;
    } steps{&window, {}};
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Steps*>(data);
            gtk_window_close(s->window->gtk_window());
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* s = static_cast<Steps*>(data);
                    s->visible.push_back(gtk_widget_get_visible(GTK_WIDGET(s->window->gtk_window())));
                    s->window->activate_tray_item("show");
                    s->visible.push_back(gtk_widget_get_visible(GTK_WIDGET(s->window->gtk_window())));
                    s->window->activate_tray_item("quit");
                    return G_SOURCE_REMOVE;
                },
                s);
            return G_SOURCE_REMOVE;
        },
        &steps);
    EXPECT_EQ(window.run(), 0);
    EXPECT_EQ(steps.visible, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace morvellan::window

namespace morvellan::window {
namespace {

// A program about to start gets a fresh token from the display, whichever thread asks; a worker's
// request is served by the main loop.
TEST_F(WindowTest, AnActivationTokenComesFromTheDisplayForAnyThread) {
    ct::CommandTable table;
    auto created = Window::create(table, ct::AppHandle(), page("<!doctype html>"));
    ASSERT_TRUE(created) << created.error();
    const std::optional<std::string> here = (*created)->activation_token();
    ASSERT_TRUE(here);
    EXPECT_FALSE(here->empty());
    std::optional<std::string> from_worker;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        from_worker = (*created)->activation_token();
        done = true;
    });
    const bool served = pump_until([&] { return done.load(); });
    worker.join();
    ASSERT_TRUE(served);
    ASSERT_TRUE(from_worker);
    EXPECT_NE(*from_worker, *here) << "each hand-off has its own token";
}

}  // namespace
}  // namespace morvellan::window
