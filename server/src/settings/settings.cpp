#include "settings/settings.h"

#include "json/record.h"
#include "settings/default_rules.h"

namespace morvellan_server::settings {

MV_JSON_RECORD(Settings) {
    using S = Settings;
    static const auto d =
        json::record<S>("Settings", {
                                        json::defaulted<&S::onboarded>("onboarded"),
                                        json::defaulted<&S::theme>("theme"),
                                        json::defaulted<&S::agents>("agents"),
                                        json::optional_defaulted<&S::agent>("agent").read_only(),
                                        json::defaulted<&S::agentPaths>("agentPaths"),
                                        json::defaulted<&S::systemPrompts>("systemPrompts"),
                                        json::defaulted<&S::integrations>("integrations"),
                                        json::defaulted<&S::projects>("projects"),
                                        json::optional_defaulted<&S::activeProjectId>("activeProjectId"),
                                        json::defaulted<&S::tokens>("tokens"),
                                        json::optional_defaulted<&S::visionModel>("visionModel"),
                                        json::optional_defaulted<&S::skillsDir>("skillsDir"),
                                        json::defaulted<&S::disabledSkills>("disabledSkills"),
                                        json::defaulted<&S::notifications>("notifications"),
                                        json::defaulted<&S::updates>("updates"),
                                        json::optional_defaulted<&S::logo>("logo"),
                                        json::defaulted<&S::chatBackground>("chatBackground"),
                                        json::defaulted<&S::importLogDisabled>("importLogDisabled").read_only(),
                                        json::defaulted<&S::logging>("logging"),
                                        json::defaulted<&S::terminal>("terminal"),
                                        json::defaulted<&S::permissions>("permissions"),
                                        json::defaulted<&S::confirmAnswers>("confirmAnswers"),
                                        json::defaulted<&S::steerWhileWorking>("steerWhileWorking"),
                                        json::optional_defaulted<&S::pluginsDir>("pluginsDir"),
                                        json::defaulted<&S::disabledPlugins>("disabledPlugins"),
                                        json::defaulted<&S::computerUse>("computerUse"),
                                        json::defaulted<&S::checks>("checks"),
                                    });
    return d;
}

Result<Settings> from_json(std::string_view text) { return json::from_text<Settings>(text); }

Result<Settings> from_content(const json::Value& value) { return json::from_value<Settings>(value); }

std::string write_json(const Settings& settings) { return json::to_text(settings); }

std::string stored_json(const Settings& settings) {
    Settings copy = settings;
    copy.projects.clear();
    return json::to_text(copy);
}

json::Value to_value(const Settings& settings) { return json::to_value(settings); }

Result<types::Project> find_project(const Settings& settings, std::string_view id) {
    for (const types::Project& p : settings.projects) {
        if (p.id == id) return p;
    }
    return fail("unknown project " + std::string(id));
}

void apply_load_fixes(Settings& settings) {
    if (settings.importLogDisabled) settings.logging.imports = LogLevel::Off;
    seed_default_rules(settings.permissions);
    settle_compact_window(settings.tokens);
}

}  // namespace morvellan_server::settings
