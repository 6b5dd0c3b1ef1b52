#include "settings/terminal_env.h"

#include <algorithm>

#include "utf8/case.h"
#include "utf8/space.h"

namespace morvellan_server::settings {

std::optional<std::string> utf8_lang(DetectLocale mode, const std::optional<std::string>& lang) {
    if (mode == DetectLocale::Off) return std::nullopt;
    const std::string current = lang.value_or("");
    if (mode == DetectLocale::Auto && lang) {
        const std::string l = utf8::ascii_lower(current);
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
    if (!terminal.cwd || std::all_of(terminal.cwd->begin(), terminal.cwd->end(), utf8::is_ascii_space))
        return std::nullopt;
    return terminal.cwd;
}

}  // namespace morvellan_server::settings
