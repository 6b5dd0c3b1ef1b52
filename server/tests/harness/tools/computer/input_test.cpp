// Pointer, keys, typing and scrolls against a private Xvfb, with a second X client recording what
// reaches the server; and what a lost server or an X error leaves.
#include "harness/tools/computer/internal/input.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/x11.h"
#include "harness/tools/computer/x_server.h"
#include "support/result_assert.h"

// Only for the test's own Xlib client below.
#include <X11/Xlib.h>
#undef Status

namespace morvellan_server::harness::tools::computer {
namespace {

using Steps = std::vector<std::string>;

// A 640x480 server and a recorder on it (destroyed before the server).
struct Desk {
    morvellan_test::XServer server{"640x480x24"};
    std::optional<morvellan_test::Recorder> recorder;
    Desk() {
        if (server.skip_reason().empty()) recorder.emplace(server.display());
    }
    std::string skip() const {
        if (!server.skip_reason().empty()) return server.skip_reason();
        return recorder->ready() ? "" : "the X server records nothing (no RECORD extension)";
    }
    Steps take() { return recorder->take(); }
};

#define NEED_DESK(desk) \
    if (!(desk).skip().empty()) GTEST_SKIP() << (desk).skip()

Steps repeated(const Steps& steps, int times) {
    Steps out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), steps.begin(), steps.end());
    return out;
}

TEST(ComputerPointer, MovesAreClampedIntoTheScreenAndClicksPressTheirButton) {
    Desk desk;
    NEED_DESK(desk);
    const struct {
        Action action;
        Steps steps;
    } cases[] = {
        {Move{10, 20}, {"motion 10 20"}},
        {Move{2147483647, -5}, {"motion 639 0"}},
        {Move{-2147483647 - 1, 2147483647}, {"motion 0 479"}},
        {Click{5, 6, "left", false}, {"motion 5 6", "press 1", "release 1"}},
        {Click{7, 8, "MIDDLE", false}, {"motion 7 8", "press 2", "release 2"}},
        {Click{9, 10, "  Right  ", false}, {"motion 9 10", "press 3", "release 3"}},
        {Click{11, 12, "left", true}, {"motion 11 12", "press 1", "release 1", "press 1", "release 1"}},
        {Click{100000, 13, "left", false}, {"motion 639 13", "press 1", "release 1"}},
    };
    for (const auto& c : cases) {
        MV_EXPECT_OK(perform(c.action));
        EXPECT_EQ(desk.take(), c.steps) << describe_action(c.action);
    }
    EXPECT_EQ(perform(Click{50, 50, " Back ", false}).error(), "Unknown mouse button: back");
    EXPECT_EQ(desk.take(), Steps{});  // the pointer did not move
}

TEST(ComputerKeys, ModifiersAreHeldInOrderAndLetGoInReverse) {
    Desk desk;
    NEED_DESK(desk);
    const struct {
        Key key;
        Steps steps;
    } cases[] = {
        {{"Enter", {}}, {"key+ Return", "key- Return"}},
        {{"PAGE_DOWN", {}}, {"key+ Next", "key- Next"}},
        {{"page_up", {}}, {"key+ Prior", "key- Prior"}},
        {{"esc", {}}, {"key+ Escape", "key- Escape"}},
        {{"Space", {}}, {"key+ space", "key- space"}},
        {{"backspace", {}}, {"key+ BackSpace", "key- BackSpace"}},
        {{"del", {}}, {"key+ Delete", "key- Delete"}},
        {{"ArrowLeft", {}}, {"key+ Left", "key- Left"}},
        {{"home", {}}, {"key+ Home", "key- Home"}},
        {{"A", {}}, {"key+ a", "key- a"}},  // lowered first: no Shift
        {{"t", {"Ctrl", "Shift"}},
         {"key+ Control_L", "key+ Shift_L", "key+ t", "key- t", "key- Shift_L", "key- Control_L"}},
        {{" Enter ", {"meta", "option"}},
         {"key+ Super_L", "key+ Alt_L", "key+ Return", "key- Return", "key- Alt_L", "key- Super_L"}},
    };
    for (const auto& c : cases) {
        MV_EXPECT_OK(perform(c.key));
        EXPECT_EQ(desk.take(), c.steps) << describe_action(c.key);
    }

    // Refused before any key is touched, the modifiers first.
    const struct {
        Key key;
        const char* error;
    } refused[] = {
        {{"f5", {}}, "Unknown key: f5"},
        {{"", {}}, "Unknown key: "},
        {{"  ", {"ctrl"}}, "Unknown key:   "},
        {{"f5", {"hyper"}}, "Unknown modifier: hyper"},
        {{"t", {"ctrl", " Hyper"}}, "Unknown modifier:  Hyper"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(perform(c.key).error(), c.error);
        EXPECT_EQ(desk.take(), Steps{}) << c.error;
    }
}

TEST(ComputerKeys, CharactersWithoutAKeyAreLentASpareKeycodeAndItIsGivenBack) {
    Desk desk;
    NEED_DESK(desk);
    MV_ASSERT_OK(perform(Key{"\xC3\x84", {}}));  // Ä, lowered to ä
    EXPECT_EQ(desk.take(), (Steps{"key+ adiaeresis", "key- adiaeresis"}));
    MV_ASSERT_OK(perform(Type{"\xC3\xA4\xE2\x82\xAC\xC3\xA4"}));  // ä€ä
    EXPECT_EQ(desk.take(), (Steps{"key+ adiaeresis", "key- adiaeresis", "key+ U20AC", "key- U20AC", "key+ adiaeresis",
                                  "key- adiaeresis"}));
    const std::vector<int> lent = desk.recorder->lent_keycodes();
    ASSERT_FALSE(lent.empty());
    for (const int keycode : lent)
        for (const unsigned long keysym : desk.recorder->keysyms_of(keycode)) EXPECT_EQ(keysym, 0u) << keycode;
}

TEST(ComputerType, CapitalsTakeShiftLineFeedsAreReturnAndControlCharactersAreRefused) {
    Desk desk;
    NEED_DESK(desk);
    MV_ASSERT_OK(perform(Type{"aA 1!\n"}));
    EXPECT_EQ(desk.take(), (Steps{"key+ a", "key- a", "key+ Shift_L", "key+ a", "key- a", "key- Shift_L", "key+ space",
                                  "key- space", "key+ 1", "key- 1", "key+ Shift_L", "key+ 1", "key- 1", "key- Shift_L",
                                  "key+ Return", "key- Return"}));
    MV_ASSERT_OK(perform(Type{"\r\n\t"}));
    EXPECT_EQ(desk.take(), (Steps{"key+ Return", "key- Return", "key+ Tab", "key- Tab"}));
    EXPECT_EQ(perform(Type{"ab\x01"}).error(), "Could not type: the text holds U+0001, which no key types");
    EXPECT_EQ(desk.take(), Steps{});
    MV_ASSERT_OK(perform(Type{""}));
    EXPECT_EQ(desk.take(), Steps{});
}

TEST(ComputerType, ScrollsClickTheWheelButtonsOncePerNotchUpToTheCap) {
    Desk desk;
    NEED_DESK(desk);
    const struct {
        Scroll scroll;
        Steps steps;
    } cases[] = {
        {{0, false}, {}},
        {{0, true}, {}},
        {{3, false}, repeated({"press 5", "release 5"}, 3)},
        {{-3, false}, repeated({"press 4", "release 4"}, 3)},
        {{3, true}, repeated({"press 7", "release 7"}, 3)},
        {{-3, true}, repeated({"press 6", "release 6"}, 3)},
        {{2147483647, false}, repeated({"press 5", "release 5"}, 1000)},
        {{-2147483647 - 1, true}, repeated({"press 6", "release 6"}, 1000)},
    };
    for (const auto& c : cases) {
        MV_EXPECT_OK(perform(c.scroll));
        EXPECT_EQ(desk.take(), c.steps) << describe_action(c.scroll);
    }
}

TEST(ComputerType, TwoActionsAtOnceFromTwoThreadsBothArrive) {
    Desk desk;
    NEED_DESK(desk);
    Status first, second;
    std::thread a([&] { first = perform(Type{"abcdefghij"}); });
    std::thread b([&] { second = perform(Scroll{20, false}); });
    a.join();
    b.join();
    MV_EXPECT_OK(first);
    MV_EXPECT_OK(second);
    int keys = 0, wheel = 0;
    for (const std::string& step : desk.take()) {
        keys += step.starts_with("key");
        wheel += step == "press 5" || step == "release 5";
    }
    EXPECT_EQ(keys, 20);
    EXPECT_EQ(wheel, 40);
}

int g_foreign_errors = 0;

TEST(ComputerXFaults, AnXErrorBecomesTheTextAndOtherConnectionsKeepTheirHandler) {
    morvellan_test::XServer server("64x48x24");
    if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
    XSetErrorHandler([](::Display*, XErrorEvent*) {
        ++g_foreign_errors;
        return 0;
    });
    MV_ASSERT_OK_AND_ASSIGN(internal::x11::Connection connection, internal::x11::Connection::open());
    connection.key(0, true);  // below the lowest keycode
    const Status status = connection.sync();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with("BadValue (integer parameter out of range for operation)"))
        << status.error();
    MV_EXPECT_OK(connection.sync());  // reported once

    auto* foreign = static_cast<::Display*>(morvellan_test::open_x_display(server.display()));
    ASSERT_NE(foreign, nullptr);
    XKillClient(foreign, 1);  // no such resource: BadValue on the foreign connection
    XSync(foreign, False);
    EXPECT_EQ(g_foreign_errors, 1);
    XCloseDisplay(foreign);
    MV_EXPECT_OK(connection.sync());
}

TEST(ComputerXFaults, AServerKilledDuringAnActionGivesAnErrorTextAndTheProcessLives) {
    morvellan_test::XServer server("64x48x24");
    if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
    {
        MV_ASSERT_OK_AND_ASSIGN(internal::Input input, internal::Input::open());
        MV_ASSERT_OK(input.move(1, 1));
        server.kill();
        EXPECT_EQ(input.move(2, 2).error(), "the connection to the X server was lost");
        EXPECT_EQ(input.type("abc").error(), "the connection to the X server was lost");
        EXPECT_EQ(input.scroll(3, false).error(), "the connection to the X server was lost");
    }

    // Killed at whatever point a long typing has reached. The connection is made before: a server
    // started meanwhile by another test may take the display number over.
    morvellan_test::XServer second("64x48x24");
    if (!second.skip_reason().empty()) GTEST_SKIP() << second.skip_reason();
    MV_ASSERT_OK_AND_ASSIGN(internal::Input input, internal::Input::open());
    Status typed;
    std::thread typing([&] { typed = input.type(std::string(3000, 'x')); });
    second.kill();
    typing.join();
    if (!typed) {
        EXPECT_EQ(typed.error(), "the connection to the X server was lost");
    }
}

}  // namespace
}  // namespace morvellan_server::harness::tools::computer
