#include "system/time.h"

#include <chrono>
#include <cstdio>

namespace morvellan_server::system::time {

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer filling the whole field: an optional sign, then at least one digit.
std::optional<std::int64_t> read_field(std::string_view field) {
    std::size_t at = 0;
    bool negative = false;
    if (!field.empty() && (field[0] == '+' || field[0] == '-')) {
        negative = field[0] == '-';
        at = 1;
    }
    if (at == field.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < field.size(); ++at) {
        if (!is_digit(field[at])) return std::nullopt;
        value = value * 10 + (field[at] - '0');
    }
    return negative ? -value : value;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    if (month < 3) year -= 1;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = ((month + 9) % 12 * 153 + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

std::optional<std::uint64_t> parse_timestamp_ms(std::string_view text) {
    if (text.size() < 19) return std::nullopt;
    const auto year = read_field(text.substr(0, 4));
    const auto month = read_field(text.substr(5, 2));
    const auto day = read_field(text.substr(8, 2));
    const auto hour = read_field(text.substr(11, 2));
    const auto minute = read_field(text.substr(14, 2));
    const auto second = read_field(text.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

    std::string_view rest = text.substr(19);
    std::int64_t millis = 0;
    if (!rest.empty() && rest[0] == '.') {
        std::size_t end = 1;
        while (end < rest.size() && is_digit(rest[end])) ++end;
        const std::string_view digits = rest.substr(1, end - 1);
        for (std::size_t i = 0; i < 3; ++i) millis = millis * 10 + (i < digits.size() ? digits[i] - '0' : 0);
        rest.remove_prefix(end);
    }

    std::int64_t offset_minutes = 0;
    if (rest.size() == 1) {
        if (rest[0] != 'Z' && rest[0] != 'z') return std::nullopt;
    } else if (rest.size() == 2) {
        return std::nullopt;
    } else if (rest.size() >= 3) {
        const std::int64_t sign = rest[0] == '-' ? -1 : 1;
        const auto hours = read_field(rest.substr(1, 2));
        if (!hours) return std::nullopt;
        // "+HHMM" has its minutes right after the hours, "+HH:MM" after a separator.
        std::int64_t minutes = 0;
        if (is_digit(rest.size() > 3 ? rest[3] : ' ')) {
            if (rest.size() >= 5) minutes = read_field(rest.substr(3, 2)).value_or(0);
        } else if (rest.size() >= 6) {
            minutes = read_field(rest.substr(4, 2)).value_or(0);
        }
        offset_minutes = sign * (*hours * 60 + minutes);
    }

    const std::int64_t days = days_from_civil(*year, *month, *day);
    const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
    const std::int64_t result = seconds * 1000 + millis;
    if (result < 0) return std::nullopt;
    return static_cast<std::uint64_t>(result);
}

std::string format_iso_ms(std::uint64_t ms) {
    const std::uint64_t millis = ms % 1000;
    const std::uint64_t second_of_day = (ms / 1000) % 86400;
    const std::uint64_t hour = second_of_day / 3600;
    const std::uint64_t minute = (second_of_day % 3600) / 60;
    const std::uint64_t second = second_of_day % 60;

    // The inverse of days_from_civil; the day count is never negative here.
    const std::uint64_t z = ms / 86400000 + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t day_of_era = z - era * 146097;
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t mp = (5 * day_of_year + 2) / 153;
    const std::uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04llu-%02llu-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                  static_cast<unsigned long long>(year), static_cast<unsigned long long>(month),
                  static_cast<unsigned long long>(day), static_cast<unsigned long long>(hour),
                  static_cast<unsigned long long>(minute), static_cast<unsigned long long>(second),
                  static_cast<unsigned long long>(millis));
    return buffer;
}

}  // namespace morvellan_server::system::time
