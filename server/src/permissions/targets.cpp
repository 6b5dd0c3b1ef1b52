#include "permissions/targets.h"

#include <cstdlib>

#include "permissions/names.h"
#include "permissions/split.h"
#include "permissions/url_host.h"
#include "system/fs/expand_home.h"
#include "system/fs/real_path.h"
#include "utf8/space.h"

namespace morvellan_server::permissions {

using system::fs::path_inside;
namespace {

using settings::Effect;
using settings::PermissionKind;

std::string normalise(const std::string& absolute) { return system::fs::expand_home("/", absolute).string(); }

PathForms forms_of(const std::string& absolute) {
    return PathForms{.path = normalise(absolute), .real = system::fs::real_target(absolute)};
}

// A path text that is not a pattern remainder: "~", "~/x", absolute, or taken from the root.
PathForms denote(std::string_view root, std::string_view text) {
    text = utf8::trim_space(text);
    if (text.empty() || text.find('\0') != std::string_view::npos) return {};
    if (text == "~" || text.starts_with("~/")) {
        const auto home = home_path();
        if (!home) return {};
        return forms_of(*home + std::string(text.substr(1)));
    }
    if (text.starts_with('/')) return forms_of(std::string(text));
    const PathForms base = root_forms(root);
    if (base.path.empty()) return {};
    return forms_of(std::string(root) + "/" + std::string(text));
}

PathForms home_forms() {
    const auto home = home_path();
    return home ? forms_of(*home) : PathForms{};
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0, start = 0;
    bool open = false;
    while (at < text.size()) {
        if (const std::size_t space = utf8::space_at(text, at)) {
            if (open) out.push_back(text.substr(start, at - start));
            open = false;
            at += space;
            continue;
        }
        if (!open) start = at;
        open = true;
        ++at;
    }
    if (open) out.push_back(text.substr(start));
    return out;
}

bool words_match(std::string_view pattern, const std::vector<std::string>& command) {
    const auto words = split_words(pattern);
    if (words.empty() || command.size() < words.size()) return false;
    if (words[0] != base_name(command[0])) return false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] != command[i]) return false;
    }
    return true;
}

bool host_matches(std::string_view pattern, const std::optional<std::string>& host, Effect effect) {
    if (!host) return effect != Effect::Allow;
    while (pattern.starts_with("*.")) pattern.remove_prefix(2);
    std::string p(pattern);
    for (char& c : p) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Hosts lose one trailing dot when read; a pattern written with one means the same host.
    if (p.ends_with('.')) p.pop_back();
    if (p.empty() || host->empty() || p.find_first_of(":/") != std::string::npos) return false;
    return *host == p || (host->size() > p.size() && host->ends_with(p) && (*host)[host->size() - p.size() - 1] == '.');
}

bool name_matches(std::string_view pattern, std::string_view target, const settings::PermissionRule& rule) {
    const std::size_t pattern_slash = pattern.find('/');
    const bool mcp = rule.kind == PermissionKind::Mcp;
    std::string q = pattern_slash == std::string_view::npos ? sanitize_name(pattern)
                                                            : sanitize_name(pattern.substr(0, pattern_slash)) + "_" +
                                                                  sanitize_name(pattern.substr(pattern_slash + 1));
    if (target == pattern) return true;
    if (target.size() > pattern.size() && target.starts_with(pattern) && target[pattern.size()] == '/') return true;
    const std::size_t target_slash = target.find('/');
    if (target_slash != std::string_view::npos) {
        // A CLI may have written the server's name sanitized ("e.v x" as e_v_x): refusing rules
        // also match the same names once sanitized.
        if (!mcp || rule.effect == Effect::Allow) return false;
        const std::string server = sanitize_name(target.substr(0, target_slash));
        if (pattern_slash == std::string_view::npos) return sanitize_name(pattern) == server;
        return sanitize_name(pattern.substr(0, pattern_slash)) == server &&
               sanitize_name(pattern.substr(pattern_slash + 1)) == sanitize_name(target.substr(target_slash + 1));
    }
    if (target == q) return true;
    if (pattern_slash != std::string_view::npos) return false;
    // "a_b_c" may be tool b_c of server a or tool c of server a_b: only refusing rules guess.
    if (mcp && rule.effect == Effect::Allow) return false;
    return target.size() > q.size() && target.starts_with(q) && target[q.size()] == '_';
}

bool path_matches(const PreparedRule& rule, const PathForms& target) {
    const PathForms& folder = rule.folder;
    if (rule.rule->effect == Effect::Allow) return inside_both(target, folder);
    if (path_inside(target.path, folder.path)) return true;
    // Where the path lands cannot be told: a refusing rule takes the worst case.
    if (!target.real) return !target.path.empty() && !folder.path.empty();
    return folder.real && path_inside(*target.real, *folder.real);
}

// The folder a path rule's pattern denotes.
PathForms rule_folder(std::string_view root, std::string_view pattern) {
    if (pattern == "~") return home_forms();
    if (pattern == ".") return root_forms(root);
    std::string_view rest = pattern;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '*')) rest.remove_suffix(1);
    if (rest == "~") return home_forms();
    if (rest.empty()) return pattern.starts_with('/') ? forms_of("/") : root_forms(root);
    return denote(root, rest);
}

}  // namespace

std::optional<std::string> home_path() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return normalise(home);
}

bool inside_both(const PathForms& path, const PathForms& folder) {
    return path_inside(path.path, folder.path) && path.real && folder.real && path_inside(*path.real, *folder.real);
}

PathForms root_forms(std::string_view root) {
    root = utf8::trim_space(root);
    if (!root.starts_with('/') || root.find('\0') != std::string_view::npos) return {};
    return forms_of(std::string(root));
}

PathForms pattern_forms(std::string_view root, std::string_view text) {
    const std::string_view trimmed = utf8::trim_space(text);
    std::string_view rest = trimmed;
    while (!rest.empty() && rest.back() == '*') rest.remove_suffix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return trimmed.starts_with('/') ? forms_of("/") : root_forms(root);
    return denote(root, rest);
}

std::string pattern_path(std::string_view root, std::string_view text) { return pattern_forms(root, text).path; }

CallTargets call_targets(const PermissionCall& call, std::string_view root) {
    CallTargets out;
    for (const std::string& resource : call.resources) {
        switch (call.kind) {
            case PermissionKind::Edit:
            case PermissionKind::Folder: {
                PathForms forms =
                    call.kind == PermissionKind::Edit ? denote(root, resource) : pattern_forms(root, resource);
                if (forms.path.empty() || !forms.real) out.understood = false;
                out.targets.emplace_back(PathTarget{std::move(forms)});
                break;
            }
            case PermissionKind::Command: {
                SplitCommand split = split_shell_command(resource);
                out.understood = out.understood && split.understood;
                for (auto& words : split.commands) out.targets.emplace_back(WordsTarget{std::move(words)});
                break;
            }
            case PermissionKind::Web: {
                auto host = url_host(resource);
                if (!host) out.understood = false;
                out.targets.emplace_back(HostTarget{std::move(host)});
                break;
            }
            case PermissionKind::Mcp:
            case PermissionKind::Screen: out.targets.emplace_back(NameTarget{resource}); break;
        }
    }
    if (out.targets.empty()) out.targets.emplace_back(AnyTarget{});
    return out;
}

PreparedRule prepare_rule(const settings::PermissionRule& rule, std::string_view root) {
    PreparedRule out{.rule = &rule, .pattern = std::string(utf8::trim_space(rule.pattern)), .folder = {}};
    if ((rule.kind == PermissionKind::Edit || rule.kind == PermissionKind::Folder) && out.pattern != "*") {
        out.folder = rule_folder(root, out.pattern);
    }
    return out;
}

bool rule_matches(const PreparedRule& rule, const RuleTarget& target) {
    if (rule.pattern == "*") return true;
    if (const auto* path = std::get_if<PathTarget>(&target)) return path_matches(rule, path->forms);
    if (const auto* words = std::get_if<WordsTarget>(&target)) return words_match(rule.pattern, words->words);
    if (const auto* host = std::get_if<HostTarget>(&target))
        return host_matches(rule.pattern, host->host, rule.rule->effect);
    if (const auto* name = std::get_if<NameTarget>(&target)) return name_matches(rule.pattern, name->name, *rule.rule);
    return false;
}

bool rule_matches(const settings::PermissionRule& rule, const RuleTarget& target, std::string_view root) {
    return rule_matches(prepare_rule(rule, root), target);
}

bool targets_equal(const std::vector<RuleTarget>& a, const std::vector<RuleTarget>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (const auto* host = std::get_if<HostTarget>(&a[i]); host && !host->host) return false;
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

}  // namespace morvellan_server::permissions
