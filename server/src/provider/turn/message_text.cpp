#include "provider/turn/message_text.h"

#include <array>

#include "utf8/space.h"

namespace morvellan_server::provider::turn {
namespace {

std::string_view kind_text(types::AttachmentKind kind) {
    switch (kind) {
        case types::AttachmentKind::Image: return "image";
        case types::AttachmentKind::File: return "file";
        case types::AttachmentKind::Folder: return "folder";
    }
    return "file";
}

constexpr std::string_view kGoal = "/goal";

}  // namespace

std::string text_with_attachments(std::string_view text, const std::vector<types::Attachment>& attachments) {
    if (attachments.empty()) return std::string(text);
    std::string out(text);
    out += "\n\nAttached:\n";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        if (i > 0) out += '\n';
        out += "- ";
        out += attachments[i].path;
        out += " (";
        out += kind_text(attachments[i].kind);
        out += ')';
    }
    const std::string_view kept = utf8::trim_space_start(out);
    return kept.size() == out.size() ? out : std::string(kept);
}

bool is_goal_command(std::string_view text) {
    const std::string_view rest = utf8::trim_space_start(text);
    if (!rest.starts_with(kGoal)) return false;
    return rest.size() == kGoal.size() || utf8::space_at(rest, kGoal.size()) != 0;
}

std::optional<GoalCommand> parse_goal_command(std::string_view text) {
    if (!is_goal_command(text)) return std::nullopt;
    const std::string_view rest = utf8::trim_space(utf8::trim_space(text).substr(kGoal.size()));
    // Only ASCII letters occur in the words, and no other character lowers to one of them, so ASCII
    // lowering compares as Unicode lowering would.
    std::string lowered(rest);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    using Kind = GoalCommand::Kind;
    static constexpr std::array<std::string_view, 6> kClear = {"off", "stop", "none", "clear", "reset", "cancel"};
    Kind kind = Kind::Set;
    if (lowered.empty()) {
        kind = Kind::Show;
    } else if (lowered == "pause") {
        kind = Kind::Pause;
    } else if (lowered == "resume") {
        kind = Kind::Resume;
    } else {
        for (std::string_view word : kClear) {
            if (lowered == word) kind = Kind::Clear;
        }
    }
    return GoalCommand{.kind = kind, .rest = std::string(rest)};
}

}  // namespace morvellan_server::provider::turn
