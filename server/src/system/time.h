// ISO-8601 timestamps to and from milliseconds since 1970, with our own calendar arithmetic so the
// tolerance of the reader is exactly ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::system::time {

// Milliseconds since 1970 by the system clock (0 for a clock set before it).
std::uint64_t now_ms();

// Reads fixed byte positions (the separators between the fields are not checked), optional
// milliseconds after ".", and a zone "Z", "+HH", "+HHMM" or "+HH:MM". Nothing for a text it
// cannot read or for a time before 1970.
std::optional<std::uint64_t> parse_timestamp_ms(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; years past 9999 get more digits.
std::string format_iso_ms(std::uint64_t ms);

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar (negative before it). The
// fields are not range-checked: month 13 is January of the next year, month 0 December before.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

}  // namespace morvellan_server::system::time
