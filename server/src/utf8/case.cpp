#include "utf8/case.h"

#include <glib.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "utf8/utf8.h"

namespace morvellan_server::utf8 {

std::string lower(std::string_view text) {
    // The C.UTF-8 locale carries Unicode's case tables whatever the process's locale is.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(text.size());
    for (const Char ch : chars(text)) {
        const char32_t c = ch.code_point;
        if (!ch.valid) {
            out.append(ch.bytes);
        } else if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
        } else {
            const wint_t low =
                unicode != nullptr ? towlower_l(static_cast<wint_t>(c), unicode) : static_cast<wint_t>(c);
            append(out, static_cast<char32_t>(low));
        }
    }
    return out;
}

namespace {

// GLib's case functions take valid UTF-8 and give a string it allocated, which ends at the first
// NUL: the pieces between NULs are mapped one by one.
template <class Map>
std::string glib_mapped(std::string_view text, Map map) {
    const std::string valid = lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t at = 0;;) {
        const std::size_t nul = std::min(valid.find('\0', at), valid.size());
        if (nul > at) {
            gchar* mapped = map(valid.data() + at, static_cast<gssize>(nul - at));
            if (mapped == nullptr) {
                out.append(valid, at, nul - at);
            } else {
                out += mapped;
                g_free(mapped);
            }
        }
        if (nul == valid.size()) return out;
        out.push_back('\0');
        at = nul + 1;
    }
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string full_lower(std::string_view text) { return glib_mapped(text, g_utf8_strdown); }

std::string full_upper(std::string_view text) { return glib_mapped(text, g_utf8_strup); }

}  // namespace morvellan_server::utf8
