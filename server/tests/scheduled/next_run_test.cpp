#include "scheduled/next_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "json/codec.h"
#include "support/scoped_env.h"
#include "system/time.h"

namespace morvellan_server::scheduled {
namespace {

namespace chr = std::chrono;

// "YYYY-MM-DD HH:MM:SS.mmm" as a wall-clock time.
LocalTime local(const char* text) {
    const auto ms = system::time::parse_timestamp_ms(std::string(text) + "Z");
    EXPECT_TRUE(ms.has_value()) << text;
    return LocalTime(chr::milliseconds(ms.value_or(0)));
}

std::string shown(const std::optional<LocalTime>& t) {
    if (!t) return "none";
    const auto ms = chr::floor<chr::milliseconds>(t->time_since_epoch()).count();
    return system::time::format_iso_ms(static_cast<std::uint64_t>(ms)).substr(0, 23);
}

chr::system_clock::time_point moment(const char* iso) {
    return chr::system_clock::time_point(chr::milliseconds(system::time::parse_timestamp_ms(iso).value_or(0)));
}

std::string run_at(const Schedule& schedule, const char* now, const char* zone) {
    const auto at = next_run_at(schedule, moment(now), zone);
    return at ? system::time::format_iso_ms(static_cast<std::uint64_t>(*at)) : "none";
}

TEST(NextRunAt, LocalRules) {
    const Weekly saturday{{Weekday::Sa}, "09:00"};
    const struct {
        Schedule schedule;
        const char* now;
        const char* next;
    } cases[] = {
        {Hourly{0}, "2024-05-01T10:20:30.250", "2024-05-01T11:20:30.250"},
        {Hourly{167}, "2024-05-01T10:20:30.250", "2024-05-08T09:20:30.250"},
        {Hourly{168}, "2024-05-01T10:20:30.250", "2024-05-08T10:20:30.250"},
        {Hourly{169}, "2024-05-01T10:20:30.250", "2024-05-08T10:20:30.250"},
        {Hourly{1000}, "2024-05-01T10:20:30.250", "2024-05-08T10:20:30.250"},
        {Hourly{4294967295}, "2024-05-01T10:20:30.250", "2024-05-08T10:20:30.250"},
        {Daily{"10:15"}, "2024-05-01T10:15:00.000", "2024-05-02T10:15:00.000"},
        {Daily{"10:15"}, "2024-05-01T10:14:59.999", "2024-05-01T10:15:00.000"},
        {Daily{"22:00"}, "2024-12-31T23:00:00.000", "2025-01-01T22:00:00.000"},
        {Daily{"22:00"}, "2024-02-28T23:00:00.000", "2024-02-29T22:00:00.000"},
        {Daily{"22:00"}, "2023-02-28T23:00:00.000", "2023-03-01T22:00:00.000"},
        {Daily{"24:00"}, "2024-05-01T10:00:00.000", "none"},
        {Daily{"9.30"}, "2024-05-01T10:00:00.000", "none"},
        // 2024-05-03 is a Friday.
        {Weekdays{"09:00"}, "2024-05-03T10:00:00.000", "2024-05-06T09:00:00.000"},
        {Weekdays{"09:00"}, "2024-05-04T08:00:00.000", "2024-05-06T09:00:00.000"},
        {Weekdays{"09:00"}, "2024-05-05T23:59:00.000", "2024-05-06T09:00:00.000"},
        {Weekdays{"09:00"}, "2024-05-06T08:00:00.000", "2024-05-06T09:00:00.000"},
        {Weekdays{"x"}, "2024-05-06T08:00:00.000", "none"},
        {saturday, "2024-05-04T10:00:00.000", "2024-05-11T09:00:00.000"},
        {saturday, "2024-05-04T08:00:00.000", "2024-05-04T09:00:00.000"},
        {Weekly{{Weekday::Th, Weekday::Mo}, "09:00"}, "2024-05-06T10:00:00.000", "2024-05-09T09:00:00.000"},
        {Weekly{{Weekday::Mo, Weekday::Th, Weekday::Th}, "09:00"}, "2024-05-06T10:00:00.000",
         "2024-05-09T09:00:00.000"},
        {Weekly{{}, "09:00"}, "2024-05-04T08:00:00.000", "2024-05-04T09:00:00.000"},
        {Weekly{{}, "09:00"}, "2024-05-04T10:00:00.000", "2024-05-05T09:00:00.000"},
        {Weekly{{Weekday::Su}, "00:00"}, "2024-12-29T00:00:00.000", "2025-01-05T00:00:00.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(next_local_time(c.schedule, local(c.now))), c.next)
            << json::to_text(c.schedule) << " " << c.now;
}

TEST(NextRunAt, TimeTexts) {
    const struct {
        const char* text;
        std::optional<TimeOfDay> time;
    } cases[] = {
        {"9:5", TimeOfDay{9, 5}},
        {"007:0005", TimeOfDay{7, 5}},
        {" 9 : 05 ", TimeOfDay{9, 5}},
        {"\t9\n:\xC2\xA0"
         "05\xE2\x80\x83",
         TimeOfDay{9, 5}},
        {"+9:+5", TimeOfDay{9, 5}},
        {"23:59", TimeOfDay{23, 59}},
        {"00000000000000000023:00", TimeOfDay{23, 0}},
        {"24:00", std::nullopt},
        {"23:60", std::nullopt},
        {"-1:00", std::nullopt},
        {"1:-0", std::nullopt},
        {"12:30:00", std::nullopt},
        {"1230", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
        {"+:00", std::nullopt},
        {"++1:00", std::nullopt},
        {"1 2:00", std::nullopt},
        {"9:5a", std::nullopt},
        {"99999999999:00", std::nullopt},
        {"4294967296:00", std::nullopt},
        {"\xFF:00", std::nullopt},
        {"\xD9\xA1:00", std::nullopt},  // an Arabic-Indic digit is no digit here
    };
    for (const auto& c : cases) EXPECT_EQ(parse_time_of_day(c.text), c.time) << c.text;
}

// The zone is a parameter, so each case runs whatever zone the machine has.
TEST(NextRunAt, ZoneRules) {
    const struct {
        const char* zone;
        Schedule schedule;
        const char* now;
        const char* next;
    } cases[] = {
        {"Europe/Berlin", Daily{"10:15"}, "2024-05-01T08:15:00.000Z", "2024-05-02T08:15:00.000Z"},
        {"Europe/Berlin", Daily{"10:15"}, "2024-05-01T08:14:59.999Z", "2024-05-01T08:15:00.000Z"},
        {"Europe/Berlin", Daily{"09:00"}, "2024-01-10T07:30:00.000Z", "2024-01-10T08:00:00.000Z"},
        // The clocks jump from 02:00 to 03:00: 02:30 runs at 03:30.
        {"Europe/Berlin", Daily{"02:30"}, "2024-03-31T00:00:00.000Z", "2024-03-31T01:30:00.000Z"},
        {"Europe/Berlin", Hourly{2}, "2024-03-30T23:30:00.000Z", "2024-03-31T01:30:00.000Z"},
        // The clocks go back from 03:00 to 02:00: the first 02:30.
        {"Europe/Berlin", Daily{"02:30"}, "2024-10-26T23:00:00.000Z", "2024-10-27T00:30:00.000Z"},
        // Asked in the repeated hour for a later time of it: the first occurrence, already past.
        {"Europe/Berlin", Daily{"02:40"}, "2024-10-27T01:10:00.000Z", "2024-10-27T00:40:00.000Z"},
        {"Europe/Berlin", Weekdays{"09:00"}, "2024-05-03T08:00:00.000Z", "2024-05-06T07:00:00.000Z"},
        {"America/New_York", Daily{"10:15"}, "2024-05-01T14:15:00.000Z", "2024-05-02T14:15:00.000Z"},
        {"America/New_York", Daily{"02:30"}, "2024-03-10T06:00:00.000Z", "2024-03-10T07:30:00.000Z"},
        {"America/New_York", Daily{"01:30"}, "2024-11-03T04:00:00.000Z", "2024-11-03T05:30:00.000Z"},
        {"America/New_York", Daily{"23:00"}, "2024-12-31T23:30:00.000Z", "2025-01-01T04:00:00.000Z"},
        {"America/New_York", Weekly{{Weekday::Sa}, "09:00"}, "2024-05-04T14:00:00.000Z", "2024-05-11T13:00:00.000Z"},
        // Lord Howe moves its clocks by 30 minutes: 02:00 to 02:30, and back from 02:00 to 01:30.
        {"Australia/Lord_Howe", Daily{"02:15"}, "2024-10-05T14:30:00.000Z", "2024-10-05T16:15:00.000Z"},
        {"Australia/Lord_Howe", Daily{"01:45"}, "2024-04-06T14:00:00.000Z", "2024-04-06T14:45:00.000Z"},
        // Samoa skipped 2011-12-30 whole: its times give no run, never a wrong one.
        {"Pacific/Apia", Daily{"10:00"}, "2011-12-29T21:00:00.000Z", "none"},
        {"Pacific/Apia", Daily{"10:00"}, "2011-12-31T00:00:00.000Z", "2011-12-31T20:00:00.000Z"},
        {"UTC", Daily{"10:00"}, "2024-05-01T09:00:00.000Z", "2024-05-01T10:00:00.000Z"},
        {"No/Such_Zone", Daily{"10:00"}, "2024-05-01T09:00:00.000Z", "2024-05-01T10:00:00.000Z"},
        {"Europe/Berlin", Daily{"25:00"}, "2024-05-01T09:00:00.000Z", "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_at(c.schedule, c.now, c.zone), c.next)
            << c.zone << " " << json::to_text(c.schedule) << " " << c.now;
}

// libc honours TZ while the database's own idea of the machine's zone is /etc/localtime: the zone
// taken must be TZ's for the offset and the rules alike.
TEST(NextRunAt, TzNamesTheZone) {
    const std::string machine = [] {
        morvellan_test::ScopedEnv none("TZ", std::nullopt);
        return local_zone_name();
    }();
    for (const char* zone : {"America/New_York", "Asia/Kolkata", "Europe/Berlin"}) {
        for (const std::string& tz : {std::string(zone), std::string(":") + zone}) {
            morvellan_test::ScopedEnv env("TZ", tz);
            EXPECT_EQ(local_zone_name(), zone) << tz;
        }
    }
    {
        morvellan_test::ScopedEnv env("TZ", "America/New_York");
        EXPECT_EQ(run_at(Daily{"10:15"}, "2024-05-01T14:15:00.000Z", local_zone_name().c_str()),
                  "2024-05-02T14:15:00.000Z");
    }
    // A POSIX rule, or a name the database lacks, leaves the machine's zone.
    for (const char* tz : {"EST+5EDT,M3.2.0/2,M11.1.0/2", "<+03>-3", "Nowhere/Land", ""}) {
        morvellan_test::ScopedEnv env("TZ", tz);
        EXPECT_EQ(local_zone_name(), machine) << tz;
    }
}

}  // namespace
}  // namespace morvellan_server::scheduled
