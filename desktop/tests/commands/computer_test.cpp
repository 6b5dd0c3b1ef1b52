// The computer-use commands on a private Xvfb, with a second X client recording what reaches the
// server, and the setting turned on and off through save_settings.
#include "commands/computer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/settings.h"
#include "harness/tools/computer/x_server.h"
#include "json/codec.h"
#include "server.h"
#include "support/result_assert.h"

namespace morvellan::commands {
namespace {

using command_table::Answer;
using Json = nlohmann::json;
using Steps = std::vector<std::string>;

constexpr const char* kOff = "Computer use is off in Settings → Permissions";

class ComputerCommands : public ServerCommandsTest {
protected:
    void SetUp() override {
        if (!x_.skip_reason().empty()) GTEST_SKIP() << x_.skip_reason();
        recorder_.emplace(x_.display());
        if (!recorder_->ready()) GTEST_SKIP() << "the X server records nothing (no RECORD extension)";
        ServerCommandsTest::SetUp();
        MV_ASSERT_OK(register_computer_commands(table_));
        MV_ASSERT_OK(register_settings_commands(table_));
    }
    void TearDown() override { recorder_.reset(); }

    // Through the settings command, as the interface turns it on.
    void set_computer_use(bool on) {
        Json settings = Json::parse(morvellan_server::json::to_text(server_->store->read_settings()));
        settings["computerUse"] = on;
        const Answer a = call_at_once(table_, "save_settings", Json{{"settings", settings}}.dump(), state_);
        ASSERT_TRUE(a.resolved) << a.json;
    }
    // The action's text as written: its members keep their order.
    Answer act(const std::string& action) {
        return call_awaited(table_, "computer_action", R"({"action":)" + action + "}", state_);
    }
    Answer screenshot() { return call("computer_screenshot", Json::object()); }
    Steps take() { return recorder_->take(); }

    morvellan_test::XServer x_{"640x480x24"};
    std::optional<morvellan_test::Recorder> recorder_;
};

// Strict standard base64, padding included; none when it does not decode.
std::optional<std::string> unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

Steps repeated(const Steps& steps, int times) {
    Steps out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), steps.begin(), steps.end());
    return out;
}

TEST_F(ComputerCommands, WhileOffBothAreRefusedAndNothingMoves) {
    for (const auto& a : {act(R"({"kind":"move","x":10,"y":20})"), screenshot()}) {
        EXPECT_FALSE(a.resolved);
        EXPECT_EQ(rejection_text(a), kOff);
    }
    EXPECT_EQ(take(), Steps{});
    // A malformed action is the reader's refusal, read before the setting.
    const Answer bad = act(R"({"kind":"move","x":1.5,"y":2})");
    EXPECT_FALSE(bad.resolved);
    EXPECT_TRUE(rejection_text(bad).starts_with("invalid args `action` for command `computer_action`: ")) << bad.json;
}

TEST_F(ComputerCommands, StepsArriveAsTheReaderAndThePerformerTakeThem) {
    set_computer_use(true);
    const struct {
        const char* action;
        Steps steps;
    } cases[] = {
        {R"({"kind":"click","x":5,"y":6})", {"motion 5 6", "press 1", "release 1"}},
        {R"({"kind":"click","x":7,"y":8,"double":true})",
         {"motion 7 8", "press 1", "release 1", "press 1", "release 1"}},
        {R"({"kind":"click","x":9,"y":10,"button":"  Right  "})", {"motion 9 10", "press 3", "release 3"}},
        {R"({"kind":"key","key":"Enter","modifiers":["ctrl","Shift"]})",
         {"key+ Control_L", "key+ Shift_L", "key+ Return", "key- Return", "key- Shift_L", "key- Control_L"}},
        {R"({"kind":"key","key":"q"})", {"key+ q", "key- q"}},
        {R"({"kind":"scroll","amount":-3})", repeated({"press 4", "release 4"}, 3)},
        {R"({"kind":"scroll","amount":-3,"horizontal":true})", repeated({"press 6", "release 6"}, 3)},
        {R"({"kind":"move","x":30,"y":40,"speed":"fast"})", {"motion 30 40"}},
        {R"({"kind":"type","text":"hi"})", {"key+ h", "key- h", "key+ i", "key- i"}},
    };
    for (const auto& c : cases) {
        const Answer a = act(c.action);
        EXPECT_TRUE(a.resolved) << c.action << ": " << a.json;
        EXPECT_EQ(a.json, "null");
        EXPECT_EQ(take(), c.steps) << c.action;
    }

    // Refused by the reader or by the names' check: nothing reaches the server.
    const struct {
        const char* action;
        std::string error;
    } refused[] = {
        {R"({"kind":"click","x":10.5,"y":6})", ""},
        {R"({"kind":"click","x":"10","y":6})", ""},
        {R"({"kind":"click","x":1,"y":6,"double":null})", ""},
        {R"({"kind":"drag","x":1,"y":6})", ""},
        {R"({"kind":"click","x":50,"y":50,"button":" Back "})", "Unknown mouse button: back"},
        {R"({"kind":"key","key":"F5"})", "Unknown key: F5"},
        {R"({"kind":"key","key":"a","modifiers":["ctrl","Hyper"]})", "Unknown modifier: Hyper"},
    };
    for (const auto& c : refused) {
        const Answer a = act(c.action);
        EXPECT_FALSE(a.resolved) << c.action;
        if (c.error.empty()) {
            EXPECT_TRUE(rejection_text(a).starts_with("invalid args `action` for command `computer_action`: "))
                << a.json;
        } else {
            EXPECT_EQ(rejection_text(a), c.error);
        }
        EXPECT_EQ(take(), Steps{}) << c.action;
    }
}

TEST_F(ComputerCommands, TheScreenshotIsTheXvfbAtItsOwnSizeAndOffAgainRefusesTheNextCall) {
    set_computer_use(true);
    const Answer a = screenshot();
    ASSERT_TRUE(a.resolved) << a.json;
    const Json image = Json::parse(a.json);
    // The members in their order, the data URL first.
    EXPECT_EQ(a.json.find(R"({"dataUrl":"data:image/png;base64,)"), 0u);
    EXPECT_NE(a.json.find(R"(","width":640,"height":480,"screenWidth":640,"screenHeight":480})"), std::string::npos);
    EXPECT_EQ(image["width"], 640);
    EXPECT_EQ(image["height"], 480);
    EXPECT_EQ(image["screenWidth"], image["width"]);
    EXPECT_EQ(image["screenHeight"], image["height"]);
    const std::string text = image["dataUrl"].get<std::string>().substr(std::string("data:image/png;base64,").size());
    const auto png = unbase64(text);
    ASSERT_TRUE(png);
    EXPECT_EQ(text.ends_with("="), png->size() % 3 != 0) << png->size();
    const morvellan_test::Decoded decoded = morvellan_test::decode_png(*png);
    EXPECT_EQ(decoded.width, 640u);
    EXPECT_EQ(decoded.height, 480u);

    set_computer_use(false);
    for (const auto& refused : {act(R"({"kind":"move","x":1,"y":2})"), screenshot()}) {
        EXPECT_FALSE(refused.resolved);
        EXPECT_EQ(rejection_text(refused), kOff);
    }
    EXPECT_EQ(take(), Steps{});
}

TEST_F(ComputerCommands, TwoActionsAtOnceBothAnswerAndBothArrive) {
    set_computer_use(true);
    Answer first, second;
    std::thread a([&] { first = act(R"({"kind":"type","text":"abcdefghij"})"); });
    std::thread b([&] { second = act(R"({"kind":"scroll","amount":20})"); });
    a.join();
    b.join();
    EXPECT_EQ(first.json, "null");
    EXPECT_EQ(second.json, "null");
    int keys = 0, wheel = 0;
    for (const std::string& step : take()) {
        keys += step.starts_with("key");
        wheel += step == "press 5" || step == "release 5";
    }
    EXPECT_EQ(keys, 20);
    EXPECT_EQ(wheel, 40);
}

}  // namespace
}  // namespace morvellan::commands
