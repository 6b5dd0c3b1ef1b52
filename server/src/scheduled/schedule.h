// When a scheduled task runs: every few hours, daily, on weekdays, or on chosen days of the week.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "json/value_fwd.h"
#include "result.h"

namespace morvellan_server::scheduled {

// Monday is 0: the numbering the next-run computation compares against.
enum class Weekday : std::uint8_t { Mo, Tu, We, Th, Fr, Sa, Su };
MV_JSON_ENUM(Weekday);

// "MO" ... "SU".
std::string_view text(Weekday day);

struct Hourly {
    std::uint32_t intervalHours = 0;  // stored as given; the next-run computation bounds it
    bool operator==(const Hourly&) const = default;
};
struct Daily {
    std::string time;  // "HH:MM" local, stored as given
    bool operator==(const Daily&) const = default;
};
// Monday to Friday.
struct Weekdays {
    std::string time;
    bool operator==(const Weekdays&) const = default;
};
struct Weekly {
    std::vector<Weekday> days;  // order and repeats kept; empty means every day
    std::string time;
    bool operator==(const Weekly&) const = default;
};
// Tagged by `type`: "hourly", "daily", "weekdays", "weekly".
using Schedule = std::variant<Hourly, Daily, Weekdays, Weekly>;
MV_JSON_UNION(Schedule);

// The text of a task's `schedule` column.
Result<Schedule> schedule_from_json(std::string_view text);

}  // namespace morvellan_server::scheduled

namespace morvellan_server::json {

// A day inside a schedule is read more leniently than other enumerations: the one-member object
// may hold {} as well as null, and the day's number 0 to 6 stands for its name.
template <>
struct Codec<scheduled::Weekday> {
    static bool read(Reader& r, scheduled::Weekday& out);
    static void write(Writer& w, scheduled::Weekday v);
    static bool from_value(const Value& v, scheduled::Weekday& out, std::string& err);
    static void to_value(scheduled::Weekday v, Value& out);
};

}  // namespace morvellan_server::json
