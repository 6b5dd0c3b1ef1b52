// The input controller of one perform: pointer, buttons and keys through XTest on a connection of
// its own. Characters without a key are typed through a spare keycode given their keysym for the
// time of the step.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/names.h"
#include "harness/tools/computer/internal/x11.h"
#include "result.h"

namespace morvellan_server::harness::tools::computer::internal {

// At most this many wheel clicks per scroll: 2^31 notches would hold the server for hours.
inline constexpr std::int64_t kMaxScrollNotches = 1000;

class Input {
public:
    // Fails with the connection's text, or "the X server has no XTEST extension".
    static Result<Input> open();
    Input(Input&&) noexcept = default;
    Input& operator=(Input&&) noexcept = default;
    ~Input();

    // To (x, y), clamped into the root window.
    Status move(std::int32_t x, std::int32_t y);
    // Press and release of button 1 to 7.
    Status click(unsigned button);
    Status hold(ModifierKey key);
    Status let_go(ModifierKey key);
    // Press and release; a character with Shift when its key needs it.
    Status press(const KeyChoice& key);
    // Every character in order, capitals through Shift, "\n" (and "\r\n") as Return, "\t" as Tab.
    // A control character no key types fails before anything is sent.
    Status type(std::string_view text);
    Status scroll(std::int32_t amount, bool horizontal);
    // Gives the spare keycodes their old keysyms back, after a pause in which the windows that
    // receive the keys read them with the mapping they were typed with.
    void close();

    x11::Connection& connection() { return connection_; }

private:
    Input(x11::Connection connection, x11::KeyboardMap map);
    struct Stroke {
        unsigned keycode = 0;
        bool shift = false;
    };
    Result<Stroke> stroke_for(unsigned long keysym);
    Status stroke(const Stroke& stroke);
    unsigned keycode_of(unsigned long keysym);
    void restore();

    x11::Connection connection_;
    x11::KeyboardMap map_;
    std::map<int, std::vector<unsigned long>> remapped_;  // keycode: the keysyms it had
};

}  // namespace morvellan_server::harness::tools::computer::internal
