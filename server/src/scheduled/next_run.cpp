#include "scheduled/next_run.h"

#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <type_traits>
#include <variant>

#include "utf8/space.h"

// libdate-tz was built with these: the declarations must match it.
#define USE_OS_TZDB 1
#define ONLY_C_LOCALE 1
#define HAS_STRING_VIEW 1
#include <date/tz.h>

namespace morvellan_server::scheduled {

namespace {

namespace chr = std::chrono;

constexpr std::uint32_t kMaxIntervalHours = 168;
// Weekly candidates are looked at up to this many days after today.
constexpr int kDaysAhead = 64;

std::optional<std::uint32_t> whole_number(std::string_view text) {
    text = utf8::trim_space(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

const date::time_zone* find_zone(std::string_view name) {
    if (name.empty()) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Monday is 0.
unsigned position(chr::local_days day) { return chr::weekday(day).iso_encoding() - 1; }

bool qualifies(const Schedule& schedule, chr::local_days day) {
    if (std::holds_alternative<Weekdays>(schedule)) return position(day) < 5;
    const auto& days = std::get<Weekly>(schedule).days;
    if (days.empty()) return true;
    for (Weekday d : days) {
        if (static_cast<unsigned>(d) == position(day)) return true;
    }
    return false;
}

std::optional<LocalTime> next_on_days(const Schedule& schedule, const std::string& time, LocalTime now) {
    const auto at = parse_time_of_day(time);
    if (!at) return std::nullopt;
    const auto offset = chr::hours(at->hour) + chr::minutes(at->minute);
    const auto today = chr::floor<chr::days>(now);
    if (std::holds_alternative<Daily>(schedule)) {
        const LocalTime candidate = today + offset;
        return candidate > now ? candidate : today + chr::days(1) + offset;
    }
    for (int i = 0; i <= kDaysAhead; ++i) {
        const auto day = today + chr::days(i);
        if (i == 0 && !(day + offset > now)) continue;
        if (qualifies(schedule, day)) return LocalTime(day + offset);
    }
    return std::nullopt;
}

// The moment of a wall-clock time, or none when the zone skips it.
std::optional<chr::sys_time<chr::nanoseconds>> moment_of(const date::time_zone& zone, LocalTime local) {
    const date::local_time<chr::nanoseconds> theirs(local.time_since_epoch());
    const date::local_info info = zone.get_info(chr::floor<chr::seconds>(theirs));
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // Ambiguous: `first` holds the offset before the clocks went back, the earlier moment.
    return chr::sys_time<chr::nanoseconds>(local.time_since_epoch() - info.first.offset);
}

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hour = whole_number(text.substr(0, colon));
    const auto minute = whole_number(text.substr(colon + 1));
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    return TimeOfDay{*hour, *minute};
}

std::optional<LocalTime> next_local_time(const Schedule& schedule, LocalTime now) {
    return std::visit(
        [&]<class S>(const S& s) -> std::optional<LocalTime> {
            if constexpr (std::is_same_v<S, Hourly>) {
                const std::uint32_t hours = s.intervalHours == 0 ? 1 : std::min(s.intervalHours, kMaxIntervalHours);
                return now + chr::hours(hours);
            } else {
                return next_on_days(schedule, s.time, now);
            }
        },
        schedule);
}

std::optional<std::int64_t> next_run_at(const Schedule& schedule, chr::system_clock::time_point now,
                                        std::string_view zone_name) {
    const chr::sys_time<chr::nanoseconds> utc = chr::time_point_cast<chr::nanoseconds>(now);
    const date::time_zone* zone = find_zone(zone_name);
    const chr::seconds offset = zone != nullptr ? zone->get_info(utc).offset : chr::seconds(0);
    const auto next = next_local_time(schedule, LocalTime(utc.time_since_epoch() + offset));
    if (!next) return std::nullopt;
    std::optional<chr::sys_time<chr::nanoseconds>> moment;
    if (zone == nullptr) {
        moment = chr::sys_time<chr::nanoseconds>(next->time_since_epoch());
    } else {
        moment = moment_of(*zone, *next);
        if (!moment) moment = moment_of(*zone, *next + chr::hours(1));
    }
    if (!moment) return std::nullopt;
    return chr::floor<chr::milliseconds>(moment->time_since_epoch()).count();
}

std::string local_zone_name() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name(tz);
        if (name.starts_with(':')) name.remove_prefix(1);
        if (const auto* zone = find_zone(name)) return std::string(zone->name());
    }
    try {
        return std::string(date::current_zone()->name());
    } catch (const std::exception&) {
        return "UTC";
    }
}

Clock Clock::system() {
    return Clock{[] { return chr::system_clock::now(); }, local_zone_name()};
}

std::int64_t to_ms(chr::system_clock::time_point moment) {
    const auto ms = chr::floor<chr::milliseconds>(moment.time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

}  // namespace morvellan_server::scheduled
