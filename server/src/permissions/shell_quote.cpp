#include "permissions/shell_quote.h"

#include "json/value.h"

namespace morvellan_server::permissions {

std::string shell_quote_text(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::vector<std::string> shell_quote(const json::Value& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        if (item.is_string()) out.push_back(shell_quote_text(item.get_ref<const std::string&>()));
    }
    return out;
}

}  // namespace morvellan_server::permissions
