// Actions: their JSON form, the names they may hold, and the texts that report them.
#include <string>
#include <utility>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/names.h"
#include "json/record.h"
#include "utf8/case.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::computer {

std::string default_button() { return "left"; }

MV_JSON_UNION(Action) {
    static const auto d =
        json::tagged_union<Action>("Action", "kind",
                                   {
                                       json::alternative<Move>("move", "Move",
                                                               {
                                                                   json::required<&Move::x>("x"),
                                                                   json::required<&Move::y>("y"),
                                                               }),
                                       json::alternative<Click>("click", "Click",
                                                                {
                                                                    json::required<&Click::x>("x"),
                                                                    json::required<&Click::y>("y"),
                                                                    json::defaulted<&Click::button>("button"),
                                                                    json::defaulted<&Click::doubleClick>("double"),
                                                                }),
                                       json::alternative<Type>("type", "Type",
                                                               {
                                                                   json::required<&Type::text>("text"),
                                                               }),
                                       json::alternative<Key>("key", "Key",
                                                              {
                                                                  json::required<&Key::key>("key"),
                                                                  json::defaulted<&Key::modifiers>("modifiers"),
                                                              }),
                                       json::alternative<Scroll>("scroll", "Scroll",
                                                                 {
                                                                     json::required<&Scroll::amount>("amount"),
                                                                     json::defaulted<&Scroll::horizontal>("horizontal"),
                                                                 }),
                                   });
    return d;
}

Result<ModifierKey> modifier_key(std::string_view name) {
    static constexpr std::pair<std::string_view, ModifierKey> kNames[] = {
        {"ctrl", ModifierKey::Control}, {"control", ModifierKey::Control}, {"shift", ModifierKey::Shift},
        {"alt", ModifierKey::Alt},      {"option", ModifierKey::Alt},      {"meta", ModifierKey::Meta},
        {"cmd", ModifierKey::Meta},     {"command", ModifierKey::Meta},    {"win", ModifierKey::Meta},
        {"super", ModifierKey::Meta},
    };
    const std::string wanted = utf8::lower(utf8::trim_space(name));
    for (const auto& [text, key] : kNames)
        if (text == wanted) return key;
    return fail("Unknown modifier: " + std::string(name));
}

namespace internal {

std::optional<unsigned> button_number(std::string_view name) {
    const std::string wanted = utf8::lower(utf8::trim_space(name));
    if (wanted == "left") return 1;
    if (wanted == "middle") return 2;
    if (wanted == "right") return 3;
    return std::nullopt;
}

std::optional<KeyChoice> key_choice(std::string_view name) {
    static constexpr std::pair<std::string_view, NamedKey> kNames[] = {
        {"enter", NamedKey::Return},
        {"return", NamedKey::Return},
        {"tab", NamedKey::Tab},
        {"esc", NamedKey::Escape},
        {"escape", NamedKey::Escape},
        {"space", NamedKey::Space},
        {"backspace", NamedKey::BackSpace},
        {"del", NamedKey::Delete},
        {"delete", NamedKey::Delete},
        {"up", NamedKey::Up},
        {"arrowup", NamedKey::Up},
        {"down", NamedKey::Down},
        {"arrowdown", NamedKey::Down},
        {"left", NamedKey::Left},
        {"arrowleft", NamedKey::Left},
        {"right", NamedKey::Right},
        {"arrowright", NamedKey::Right},
        {"home", NamedKey::Home},
        {"end", NamedKey::End},
        {"pageup", NamedKey::PageUp},
        {"page_up", NamedKey::PageUp},
        {"pagedown", NamedKey::PageDown},
        {"page_down", NamedKey::PageDown},
    };
    const std::string wanted = utf8::lower(utf8::trim_space(name));
    if (wanted.empty()) return std::nullopt;
    for (const auto& [text, key] : kNames)
        if (text == wanted) return KeyChoice{key, 0};
    char32_t c = 0;
    if (utf8::decode(wanted, 0, c) == wanted.size()) return KeyChoice{std::nullopt, c};
    return std::nullopt;
}

}  // namespace internal

std::string describe_action(const Action& action) {
    struct Describe {
        std::string operator()(const Move&) const { return "Moved the pointer"; }
        std::string operator()(const Click& click) const {
            return std::string(click.doubleClick ? "Double-click " : "Click ") + click.button + " at " +
                   std::to_string(click.x) + ", " + std::to_string(click.y);
        }
        std::string operator()(const Type& type) const {
            const std::size_t cut = utf8::char_offset(type.text, 40);
            return "Type \"" + type.text.substr(0, cut) + (cut < type.text.size() ? "\xE2\x80\xA6" : "") + "\"";
        }
        std::string operator()(const Key& key) const {
            std::string chord;
            for (const std::string& modifier : key.modifiers) chord += modifier + "+";
            return "Press " + chord + key.key;
        }
        std::string operator()(const Scroll& scroll) const {
            return "Scroll " + std::to_string(scroll.amount) + (scroll.horizontal ? " across" : " down");
        }
    };
    return std::visit(Describe{}, action);
}

}  // namespace morvellan_server::harness::tools::computer
