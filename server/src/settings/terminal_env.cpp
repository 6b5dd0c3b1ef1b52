#include "settings/terminal_env.h"

#include <algorithm>

namespace morvellan_server::settings {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::optional<std::string> utf8_lang(DetectLocale mode, const std::optional<std::string>& lang) {
    if (mode == DetectLocale::Off) return std::nullopt;
    const std::string current = lang.value_or("");
    if (mode == DetectLocale::Auto && lang) {
        const std::string l = lower(current);
        if (l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos) return std::nullopt;
    }
    std::string language = current.substr(0, current.find_first_of(".@"));
    if (language.find('_') == std::string::npos) language = "en_US";
    return language + ".UTF-8";
}

void apply_terminal_env(const TerminalSettings& terminal, Environment& environment) {
    for (const auto& [name, value] : terminal.env) {
        if (value)
            environment.insert_or_assign(name, *value);
        else
            environment.erase(name);
    }
    const auto it = environment.find("LANG");
    const std::optional<std::string> lang = it == environment.end() ? std::nullopt : std::optional(it->second);
    if (auto utf8 = utf8_lang(terminal.detectLocale, lang)) environment.insert_or_assign("LANG", std::move(*utf8));
}

std::optional<std::string> start_folder(const TerminalSettings& terminal) {
    if (!terminal.cwd || std::all_of(terminal.cwd->begin(), terminal.cwd->end(), is_space)) return std::nullopt;
    return terminal.cwd;
}

}  // namespace morvellan_server::settings
