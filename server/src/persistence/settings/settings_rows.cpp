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
    auto st = db.prepare("SELECT json FROM settings WHERE id = 1");
    if (!st) return std::move(st).take_error();
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<std::string>();
    auto text = st->text(0);
    if (!text) return std::move(text).take_error();
    return std::optional<std::string>(std::move(*text));
}

// Kept as it was, so a broken row can still be looked at after the defaults replaced it.
Status keep_unreadable(sqlite::Connection& db, const std::string& text) {
    auto st = db.prepare(
        "INSERT INTO app_state (key, value) VALUES ('unreadable_settings', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!st) return std::move(st).take_error();
    if (Status s = st->bind(1, text); !s) return s;
    return st->run();
}

}  // namespace

Result<Settings> load_settings(sqlite::Connection& db) {
    auto row = read_row(db);
    if (!row) return std::move(row).take_error();
    Settings settings;
    if (*row) {
        auto parsed = morvellan_server::settings::from_json(**row);
        if (parsed) {
            settings = std::move(*parsed);
        } else {
            logging::warn(kLogTarget, "the saved settings are not valid JSON (" + parsed.error() +
                                          "); starting from defaults");
            if (Status s = keep_unreadable(db, **row); !s) return std::move(s).take_error();
        }
    }
    morvellan_server::settings::apply_load_fixes(settings);
    auto projects = load_projects(db);
    if (!projects) return std::move(projects).take_error();
    settings.projects = std::move(*projects);
    return settings;
}

Status save_settings(sqlite::Transaction& tx, const Settings& settings) {
    auto st = tx.connection().prepare(
        "INSERT INTO settings (id, json) VALUES (1, ?1) ON CONFLICT (id) DO UPDATE SET json = excluded.json");
    if (!st) return std::move(st).take_error();
    if (Status s = st->bind(1, morvellan_server::settings::stored_json(settings)); !s) return s;
    if (Status s = st->run(); !s) return s;
    return save_projects(tx, settings.projects);
}

}  // namespace morvellan_server::persistence::settings
