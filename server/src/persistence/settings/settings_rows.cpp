#include "persistence/settings/settings_rows.h"

#include <string>

#include "logging/log.h"
#include "persistence/settings/projects.h"
#include "persistence/sqlite/statement.h"

namespace morvellan_server::persistence::settings {

namespace {

using morvellan_server::settings::Settings;

constexpr std::string_view kLogTarget = "morvellan_server::persistence::settings";

Result<std::optional<std::string>> read_row(sqlite::Connection& db) {
    auto st = MV_TRY(db.prepare("SELECT json FROM settings WHERE id = 1"));
    auto row = MV_TRY(st.step());
    if (!row) return std::optional<std::string>();
    auto text = MV_TRY(st.text(0));
    return std::optional<std::string>(std::move(text));
}

// Kept as it was, so a broken row can still be looked at after the defaults replaced it.
Status keep_unreadable(sqlite::Connection& db, const std::string& text) {
    auto st =
        MV_TRY(db.prepare("INSERT INTO app_state (key, value) VALUES ('unreadable_settings', ?1) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    MV_TRY(st.bind(1, text));
    return st.run();
}

}  // namespace

Result<Settings> load_settings(sqlite::Connection& db) {
    auto row = MV_TRY(read_row(db));
    Settings settings;
    if (row) {
        auto parsed = morvellan_server::settings::from_json(*row);
        if (parsed) {
            settings = std::move(*parsed);
        } else {
            logging::warn(kLogTarget,
                          "the saved settings are not valid JSON (" + parsed.error() + "); starting from defaults");
            MV_TRY(keep_unreadable(db, *row));
        }
    }
    morvellan_server::settings::apply_load_fixes(settings);
    auto projects = MV_TRY(load_projects(db));
    settings.projects = std::move(projects);
    return settings;
}

Status save_settings(sqlite::Transaction& tx, const Settings& settings) {
    auto st = MV_TRY(tx.connection().prepare(
        "INSERT INTO settings (id, json) VALUES (1, ?1) ON CONFLICT (id) DO UPDATE SET json = excluded.json"));
    MV_TRY(st.bind(1, morvellan_server::settings::stored_json(settings)));
    MV_TRY(st.run());
    return save_projects(tx, settings.projects);
}

}  // namespace morvellan_server::persistence::settings
