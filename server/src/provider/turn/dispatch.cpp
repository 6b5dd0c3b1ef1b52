#include "provider/turn/dispatch.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <variant>

#include "provider/probe/locator.h"
#include "provider/turn/kinds.h"
#include "provider/turn/permission_hook.h"

namespace morvellan_server::provider::turn {
namespace {

std::shared_ptr<const KindTraits> own_traits(std::size_t slot) {
    return std::make_shared<const KindTraits>(kind_traits(static_cast<types::AgentKind>(slot)));
}

struct Table {
    std::mutex lock;
    std::array<KindEntry, kKindCount> entries;
    std::array<std::shared_ptr<const KindTraits>, kKindCount> traits;

    Table() {
        for (std::size_t i = 0; i < kKindCount; ++i) traits[i] = own_traits(i);
    }
};

Table& table() {
    static Table t;
    return t;
}

// A value outside the enum (never read from a record) falls on the first kind, not past the table.
std::size_t slot(types::AgentKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKindCount ? index : 0;
}

template <class Member>
Member member(types::AgentKind kind, Member KindEntry::*which) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    return t.entries[slot(kind)].*which;
}

bool redact_in(json::OrderedValue& value, const std::vector<std::string>& names) {
    bool changed = false;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool listed = false;
            for (const auto& name : names) listed = listed || it.key() == name;
            if (listed) {
                it.value() = "[redacted]";
                changed = true;
            } else {
                changed = redact_in(it.value(), names) || changed;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) changed = redact_in(element, names) || changed;
    }
    return changed;
}

AutoAllow rule_answer(const KindTraits& own, types::AccessMode mode, std::optional<types::PermissionKind> what) {
    if (own.auto_allow) return own.auto_allow(mode, what);
    return mode == types::AccessMode::FullAccess && what ? AutoAllow::Allow : AutoAllow::Ask;
}

// One event with the access mode's answer to it, by the traits the line was parsed with.
AnsweredEvent apply_access_mode(const KindTraits& own, const ParseContext& context, parsed::ParsedEvent event) {
    auto access = AutoAllow::Ask;
    if (const auto* request = std::get_if<parsed::ApprovalRequest>(&event); request && request->questions.empty()) {
        std::optional<types::PermissionKind> what;
        if (request->target) what = request->target->kind;
        access = rule_answer(own, context.access_mode, what);
    }
    return {std::move(event), access};
}

}  // namespace

void install(types::AgentKind kind, KindEntry entry) {
    auto traits = entry.traits ? std::make_shared<const KindTraits>(std::move(*entry.traits)) : own_traits(slot(kind));
    entry.traits.reset();
    auto& t = table();
    std::lock_guard lock(t.lock);
    t.entries[slot(kind)] = std::move(entry);
    t.traits[slot(kind)] = std::move(traits);
}

KindEntry entry(types::AgentKind kind) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    KindEntry copy = t.entries[slot(kind)];
    copy.traits = *t.traits[slot(kind)];
    return copy;
}

std::shared_ptr<const KindTraits> traits(types::AgentKind kind) {
    auto& t = table();
    std::lock_guard lock(t.lock);
    return t.traits[slot(kind)];
}

namespace {

// The hook modes follow an installed description wherever this layer is part of the program.
[[maybe_unused]] const bool kHooksFollowTheDescriptions = [] {
    answer_permission_hook_with([](types::AgentKind kind) { return traits(kind)->permission_hook; });
    return true;
}();

}  // namespace

std::vector<std::string> skills_folders() {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kKindCount; ++i) {
        const auto kind_traits = traits(static_cast<types::AgentKind>(i));
        if (kind_traits->skills_folder &&
            std::find(names.begin(), names.end(), *kind_traits->skills_folder) == names.end())
            names.push_back(*kind_traits->skills_folder);
    }
    return names;
}

Result<system::process::Command> program(types::AgentKind kind) {
    if (auto f = member(kind, &KindEntry::program)) return f();
    return fail(std::string(probe::not_installed_text(kind)));
}

Result<std::vector<std::string>> launch_args(types::AgentKind kind, const LaunchInput& input) {
    if (auto f = member(kind, &KindEntry::launch_args)) return f(input);
    return std::vector<std::string>();
}

Result<std::vector<std::string>> more_args(types::AgentKind kind, const LaunchInput& input,
                                           const settings::Settings& settings) {
    if (auto f = member(kind, &KindEntry::more_args)) return f(input, settings);
    return std::vector<std::string>();
}

Result<EnvPairs> launch_env(types::AgentKind kind, const LaunchInput& input) {
    if (auto f = member(kind, &KindEntry::launch_env)) return f(input);
    return EnvPairs();
}

std::vector<std::string> first_input(types::AgentKind kind, const LaunchInput& input) {
    if (auto f = member(kind, &KindEntry::first_input)) return f(input);
    return {};
}

std::uint32_t cli_major(types::AgentKind kind) {
    if (auto f = member(kind, &KindEntry::cli_major)) return f();
    return 0;
}

std::optional<std::string> send_input(types::AgentKind kind, const SteerRequest& request) {
    if (auto f = member(kind, &KindEntry::send_input)) return f(request);
    return std::nullopt;
}

std::vector<AnsweredEvent> parse_answered_line(types::AgentKind kind, const json::Value& line,
                                               const ParseContext& context, std::string_view reply_id) {
    LineParser parser;
    std::shared_ptr<const KindTraits> own;
    {
        auto& t = table();
        std::lock_guard lock(t.lock);
        parser = t.entries[slot(kind)].parse_line;
        own = t.traits[slot(kind)];
    }
    std::vector<AnsweredEvent> answered;
    if (!parser) return answered;
    auto events = parser(line, context, reply_id);
    answered.reserve(events.size());
    for (auto& event : events) answered.push_back(apply_access_mode(*own, context, std::move(event)));
    return answered;
}

std::optional<std::string> interrupt_line(types::AgentKind kind, const LiveTurn& live) {
    if (auto f = member(kind, &KindEntry::interrupt)) return f(live);
    return std::nullopt;
}

std::optional<std::string> pause_goal_line(types::AgentKind kind, const LiveTurn& live) {
    if (auto f = member(kind, &KindEntry::pause_goal)) return f(live);
    return std::nullopt;
}

std::optional<std::string> compact_window_line(types::AgentKind kind, const LiveTurn& live, std::uint64_t tokens) {
    if (auto f = member(kind, &KindEntry::compact_window)) return f(live, tokens);
    return std::nullopt;
}

std::optional<std::string> approval_answer(types::AgentKind kind, const json::Value& reply_key,
                                           ApprovalDecision decision, const types::Answers& answers) {
    if (auto f = member(kind, &KindEntry::approval_answer)) return f(reply_key, decision, answers);
    return std::nullopt;
}

std::optional<std::string> redact_line(types::AgentKind kind, std::string_view line) {
    if (auto f = member(kind, &KindEntry::redact)) return f(line);
    return std::nullopt;
}

AutoAllow auto_allow(types::AgentKind kind, types::AccessMode mode, std::optional<types::PermissionKind> what) {
    return rule_answer(*traits(kind), mode, what);
}

std::string error_hint(types::AgentKind kind, std::string text) {
    const auto own = traits(kind);
    return own->error_hint ? own->error_hint(std::move(text)) : text;
}

std::optional<std::string> redact_members(std::string_view line, const std::vector<std::string>& names) {
    auto value = json::parse_ordered(line);
    if (!value) return std::nullopt;
    if (!redact_in(value.value(), names)) return std::nullopt;
    return json::write_text(value.value());
}

}  // namespace morvellan_server::provider::turn
