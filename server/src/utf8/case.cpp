#include "utf8/case.h"

#include <locale.h>
#include <wctype.h>

#include "utf8/utf8.h"

namespace morvellan_server::utf8 {

std::string lower(std::string_view text) {
    // The C.UTF-8 locale carries Unicode's case tables whatever the process's locale is.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = decode(text, i, c);
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        } else {
            const wint_t low =
                unicode != nullptr ? towlower_l(static_cast<wint_t>(c), unicode) : static_cast<wint_t>(c);
            append(out, static_cast<char32_t>(low));
        }
        i += n;
    }
    return out;
}

}  // namespace morvellan_server::utf8
