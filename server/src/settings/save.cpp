#include "settings/save.h"

#include <cstdint>
#include <utility>

#include "json/value.h"
#include "logging/app_log.h"
#include "logging/files/sink.h"
#include "logging/log.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/approvals/hooks.h"
#include "permissions/kind_rules.h"
#include "persistence/store/settings_changes.h"

namespace morvellan_server::settings {
namespace {

enum class NumberForm : std::uint8_t { NonNegative, Negative, Float };

NumberForm form(const json::Value& v) {
    if (v.is_number_float()) return NumberForm::Float;
    if (v.is_number_unsigned()) return NumberForm::NonNegative;
    return v.get<std::int64_t>() < 0 ? NumberForm::Negative : NumberForm::NonNegative;
}

// Equal kinds and values; numbers also of the same form, so 1, -1 and 1.0 are three values.
bool same_value(const json::Value& a, const json::Value& b) {
    if (a.is_number() && b.is_number()) return form(a) == form(b) && a == b;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
            if (it.key() != jt.key() || !same_value(it.value(), jt.value())) return false;
        }
        return true;
    }
    return a == b;
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) {
        if (!out.empty()) out += ", ";
        out += key;
    }
    return out;
}

}  // namespace

void apply_log_levels(const LoggingSettings& levels) {
    logging::files::agents_sink().set_level(levels.agents);
    logging::files::window_sink().set_level(levels.window);
    logging::files::imports_sink().set_level(levels.imports);
    logging::thread_log::set_level(levels.threads);
    logging::set_app_level(levels.app);
}

Status save_settings(persistence::store::Store& store, orchestration::turn::runner::TurnRegistry& registry,
                     Settings settings, events::EventSink events, std::shared_ptr<orchestration::turn::Upward> upward) {
    apply_log_levels(settings.logging);
    const Settings before = store.read_settings();
    const bool rules_differ = permission_rules_differ(before.permissions, settings.permissions);
    const bool prompts_differ = system_prompts_differ(before.systemPrompts, settings.systemPrompts);
    const std::vector<std::string> keys = changed_keys(before, settings);
    MV_TRY(store.update_settings(persistence::store::settings_changes::replace_settings(std::move(settings))));
    if (!keys.empty()) MV_LOG_INFO(kSaveLogTarget, "settings changed: " + joined(keys));
    if (!upward) upward = std::make_shared<orchestration::turn::NoUpward>();
    orchestration::approvals::ApprovalServices services{registry, store, std::move(events), std::move(upward)};
    orchestration::approvals::hooks::recheck_pending(services);
    if (rules_differ || prompts_differ) retire_running_agents(registry);
    return {};
}

std::vector<std::string> changed_keys(const Settings& before, const Settings& after) {
    json::Value old_value;
    json::Value new_value;
    try {
        old_value = to_value(before);
        new_value = to_value(after);
    } catch (...) {
        return {};
    }
    if (!old_value.is_object() || !new_value.is_object()) return {};
    std::vector<std::string> keys;
    for (auto it = new_value.begin(); it != new_value.end(); ++it) {
        const auto old_it = old_value.find(it.key());
        if (old_it == old_value.end() || !same_value(*old_it, it.value())) keys.push_back(it.key());
    }
    return keys;
}

bool permission_rules_differ(const PermissionSettings& before, const PermissionSettings& after) {
    using permissions::rules_by_kind;
    if (rules_by_kind(before, std::nullopt) != rules_by_kind(after, std::nullopt)) return true;
    for (const auto* side : {&before, &after}) {
        for (const auto& [project_id, scope] : side->projects) {
            if (rules_by_kind(before, project_id) != rules_by_kind(after, project_id)) return true;
        }
    }
    return false;
}

bool system_prompts_differ(const AgentMap& before, const AgentMap& after) { return before != after; }

void retire_running_agents(orchestration::turn::runner::TurnRegistry& registry) {
    for (const std::string& chat_id : registry.live_chats())
        orchestration::turn::runner::retire_agent(registry, chat_id);
}

}  // namespace morvellan_server::settings
