// When a schedule runs next: its rule applied to local wall-clock time, the result turned into a
// moment by the rules of one time zone, which also gives the offset of now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "scheduled/schedule.h"

namespace morvellan_server::scheduled {

// A wall-clock date and time, to the nanosecond.
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

struct TimeOfDay {
    std::uint32_t hour = 0;    // 0..23
    std::uint32_t minute = 0;  // 0..59
    bool operator==(const TimeOfDay&) const = default;
};

// "H:M" with white space around either number and an optional "+"; none past 23:59 or for
// anything else.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text);

// The next run after `now` in wall-clock time; none when the schedule's time does not read.
std::optional<LocalTime> next_local_time(const Schedule& schedule, LocalTime now);

// The next run after `now` as ms since 1970, by the rules of `zone` (a name of the time-zone
// database; one it does not know counts as UTC). A wall-clock time that occurs twice gives the
// earlier moment; one that does not occur moves on an hour, and none when that does not occur
// either.
std::optional<std::int64_t> next_run_at(const Schedule& schedule, std::chrono::system_clock::time_point now,
                                        std::string_view zone);

// The machine's zone: TZ (without a leading ":") when the database knows it, else the zone of
// /etc/localtime, else "UTC". The same zone serves both the offset of now and a date's rules,
// which libc and the database could otherwise each take from a different place.
std::string local_zone_name();

// Where the scheduler reads the time; tests set both.
struct Clock {
    std::function<std::chrono::system_clock::time_point()> now;
    std::string zone;
    // The system clock in the machine's zone.
    static Clock system();
};

// ms since 1970; 0 for a clock set before it.
std::int64_t to_ms(std::chrono::system_clock::time_point moment);

}  // namespace morvellan_server::scheduled
