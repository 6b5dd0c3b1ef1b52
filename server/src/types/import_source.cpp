#include "types/import_source.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(ImportSource) {
    static const auto d = json::enumeration<ImportSource>({
        {"claude", ImportSource::Claude},
        {"codex", ImportSource::Codex},
        {"antigravity", ImportSource::Antigravity},
        {"gemini", ImportSource::Antigravity},
        {"t3", ImportSource::T3},
        {"opencode", ImportSource::OpenCode},
    });
    return d;
}

std::string_view text(ImportSource source) { return json::text_of(source); }

std::string_view label(ImportSource source) {
    switch (source) {
        case ImportSource::Claude: return "Claude";
        case ImportSource::Codex: return "Codex";
        case ImportSource::Antigravity: return "Antigravity";
        case ImportSource::T3: return "T3";
        case ImportSource::OpenCode: return "OpenCode";
    }
    return "Claude";
}

}  // namespace morvellan_server::types
