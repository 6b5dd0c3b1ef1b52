// The input controller over XTest: keysyms found in the keyboard mapping, spare keycodes for the
// rest, clamped pointer positions and capped scrolls.
#include "harness/tools/computer/internal/input.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::computer::internal {

namespace {

constexpr unsigned long kNoSymbol = 0;
// Long enough for a client that reads its events a little late to see them with the mapping they
// were typed with (right after the sync, a second client read keysym 0).
constexpr std::chrono::milliseconds kSettle{50};

unsigned long named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::Return: return XK_Return;
        case NamedKey::Tab: return XK_Tab;
        case NamedKey::Escape: return XK_Escape;
        case NamedKey::Space: return XK_space;
        case NamedKey::BackSpace: return XK_BackSpace;
        case NamedKey::Delete: return XK_Delete;
        case NamedKey::Up: return XK_Up;
        case NamedKey::Down: return XK_Down;
        case NamedKey::Left: return XK_Left;
        case NamedKey::Right: return XK_Right;
        case NamedKey::Home: return XK_Home;
        case NamedKey::End: return XK_End;
        case NamedKey::PageUp: return XK_Prior;
        case NamedKey::PageDown: return XK_Next;
    }
    return XK_Return;
}

unsigned long modifier_keysym(ModifierKey key) {
    switch (key) {
        case ModifierKey::Control: return XK_Control_L;
        case ModifierKey::Shift: return XK_Shift_L;
        case ModifierKey::Alt: return XK_Alt_L;
        case ModifierKey::Meta: return XK_Super_L;
    }
    return XK_Control_L;
}

// The keysym that types the character: Latin-1 keysyms are their code points, others Unicode's
// 0x01000000 block; none for a control character.
std::optional<unsigned long> character_keysym(char32_t c) {
    if (c == '\n' || c == '\r') return XK_Return;
    if (c == '\t') return XK_Tab;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return std::nullopt;
    if (c <= 0xFF) return c;
    return 0x01000000UL | c;
}

std::string code_point_name(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

}  // namespace

Input::Input(x11::Connection connection, x11::KeyboardMap map)
    : connection_(std::move(connection)), map_(std::move(map)) {}

Input::~Input() { close(); }

Result<Input> Input::open() {
    x11::Connection connection = MV_TRY(x11::Connection::open());
    if (!connection.has_xtest()) return fail("the X server has no XTEST extension");
    x11::KeyboardMap map = MV_TRY(connection.keyboard_map());
    return Input(std::move(connection), std::move(map));
}

Status Input::move(std::int32_t x, std::int32_t y) {
    const x11::Rect root = connection_.root();
    const auto clamp = [](std::int32_t v, std::uint32_t size) {
        return std::clamp<std::int64_t>(v, 0, std::max<std::int64_t>(std::int64_t{size} - 1, 0));
    };
    connection_.motion(static_cast<std::int32_t>(clamp(x, root.width)),
                       static_cast<std::int32_t>(clamp(y, root.height)));
    return connection_.sync();
}

Status Input::click(unsigned button) {
    connection_.button(button, true);
    connection_.button(button, false);
    return connection_.sync();
}

unsigned Input::keycode_of(unsigned long keysym) {
    for (int level = 0; level < std::min(map_.per, 2); ++level)
        for (int keycode = map_.min; keycode <= map_.max; ++keycode)
            if (map_.at(keycode, level) == keysym) return static_cast<unsigned>(keycode);
    return 0;
}

Result<Input::Stroke> Input::stroke_for(unsigned long keysym) {
    for (int level = 0; level < std::min(map_.per, 2); ++level)
        for (int keycode = map_.min; keycode <= map_.max; ++keycode)
            if (map_.at(keycode, level) == keysym) return Stroke{static_cast<unsigned>(keycode), level == 1};
    // No key has it: lend it a keycode that has no keysym at all, or take back the ones lent so far.
    for (int pass = 0; pass < 2; ++pass) {
        for (int keycode = map_.min; keycode <= map_.max; ++keycode) {
            bool empty = true;
            for (int level = 0; level < map_.per && empty; ++level) empty = map_.at(keycode, level) == kNoSymbol;
            if (!empty || remapped_.contains(keycode)) continue;
            const auto first = map_.keysyms.begin() + (keycode - map_.min) * map_.per;
            remapped_.emplace(keycode, std::vector<unsigned long>(first, first + map_.per));
            const std::vector<unsigned long> lent(static_cast<std::size_t>(map_.per), keysym);
            connection_.set_keysyms(keycode, lent);
            std::copy(lent.begin(), lent.end(), first);
            MV_TRY(connection_.sync());
            return Stroke{static_cast<unsigned>(keycode), false};
        }
        if (remapped_.empty()) break;
        restore();
    }
    return fail("no spare key for keysym " + std::to_string(keysym));
}

Status Input::stroke(const Stroke& stroke) {
    const unsigned shift = stroke.shift ? keycode_of(XK_Shift_L) : 0;
    if (shift != 0) connection_.key(shift, true);
    connection_.key(stroke.keycode, true);
    connection_.key(stroke.keycode, false);
    if (shift != 0) connection_.key(shift, false);
    return connection_.sync();
}

Status Input::hold(ModifierKey key) {
    const Stroke found = MV_TRY(stroke_for(modifier_keysym(key)));
    connection_.key(found.keycode, true);
    return connection_.sync();
}

Status Input::let_go(ModifierKey key) {
    const unsigned keycode = keycode_of(modifier_keysym(key));
    if (keycode == 0) return fail("no key holds that modifier");
    connection_.key(keycode, false);
    return connection_.sync();
}

Status Input::press(const KeyChoice& key) {
    unsigned long keysym = 0;
    if (key.named) {
        keysym = named_keysym(*key.named);
    } else {
        const auto found = character_keysym(key.character);
        if (!found) return fail(code_point_name(key.character) + " is typed by no key");
        keysym = *found;
    }
    const Stroke found = MV_TRY(stroke_for(keysym));
    return stroke(found);
}

Status Input::type(std::string_view text) {
    std::vector<unsigned long> keysyms;
    for (const utf8::Char ch : utf8::chars(text)) {
        const char32_t c = ch.code_point;
        const std::size_t next = static_cast<std::size_t>(ch.bytes.data() - text.data()) + ch.bytes.size();
        if (c == '\r' && next < text.size() && text[next] == '\n') continue;  // "\r\n" is one Return
        const auto keysym = character_keysym(c);
        if (!keysym) return fail("the text holds " + code_point_name(c) + ", which no key types");
        keysyms.push_back(*keysym);
    }
    for (const unsigned long keysym : keysyms) {
        const Stroke found = MV_TRY(stroke_for(keysym));
        MV_TRY(stroke(found));
    }
    return {};
}

Status Input::scroll(std::int32_t amount, bool horizontal) {
    const unsigned button = horizontal ? (amount < 0 ? 6 : 7) : (amount < 0 ? 4 : 5);
    const std::int64_t notches = std::min<std::int64_t>(std::abs(std::int64_t{amount}), kMaxScrollNotches);
    for (std::int64_t i = 0; i < notches; ++i) {
        connection_.button(button, true);
        connection_.button(button, false);
    }
    return connection_.sync();
}

void Input::restore() {
    if (remapped_.empty()) return;
    (void)connection_.sync();
    std::this_thread::sleep_for(kSettle);
    for (const auto& [keycode, keysyms] : remapped_) {
        connection_.set_keysyms(keycode, keysyms);
        std::copy(keysyms.begin(), keysyms.end(), map_.keysyms.begin() + (keycode - map_.min) * map_.per);
    }
    remapped_.clear();
    (void)connection_.sync();
}

void Input::close() {
    if (map_.per > 0) restore();
}

}  // namespace morvellan_server::harness::tools::computer::internal
