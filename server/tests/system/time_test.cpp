#include "system/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace morvellan_server::system::time {
namespace {

// 2024-05-06T07:08:09Z.
constexpr std::uint64_t T = 1714979289000;

struct ParseCase {
    std::string text;
    std::optional<std::uint64_t> want;
};

TEST(ParseTimestamp, Table) {
    const ParseCase cases[] = {
        {"2024-05-06T07:08:09Z", T},
        {"2024-05-06T07:08:09z", T},
        {"2024-05-06T07:08:09", T},
        {"2024/05/06 07:08:09", T},
        {"2024x05x06x07x08x09", T},
        {"2024-05-06T07:08:09.5Z", T + 500},
        {"2024-05-06T07:08:09.123456Z", T + 123},
        {"2024-05-06T07:08:09.Z", T},
        {"2024-05-06T07:08:09.", T},
        {"2024-05-06T09:08:09+02:00", T},
        {"2024-05-06T09:08:09+02", T},
        {"2024-05-06T09:38:09+0230", T},
        {"2024-05-06T09:38:09+02:30", T},
        {"2024-05-06T04:38:09-02:30", T},
        {"2024-05-06T04:38:09-0230", T},
        {"2024-05-06T09:08:09+02:xx", T},
        {"2024-05-06T09:08:09+023", T},
        {"2024-05-06T07:08:09.250+00:00", T + 250},
        {"2024-05-06T07:08:09X", std::nullopt},
        {"2024-05-06T07:08:09+1", std::nullopt},
        {"2024-05-06T07:08:09+x1:00", std::nullopt},
        {"2024-05-06T07:08:0", std::nullopt},
        {"2024-05-06T07:08:0a", std::nullopt},
        {"2024-05-06T07:08:+9", T},
        {"2024-05-06T07:08:-1", T - 10000},
        {"+024-01-01T00:00:00Z", std::nullopt},
        {"2024-\xc3\xa9-06T07:08:09", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-13-06T07:08:09Z", 1736147289000},  // January 2025
        {"2024-00-06T07:08:09Z", 1701846489000},  // December 2023
        {"2000-02-29T00:00:00Z", 951782400000},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_timestamp_ms(c.text), c.want) << c.text;
    }
}

TEST(FormatIso, Table) {
    EXPECT_EQ(format_iso_ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_iso_ms(T + 5), "2024-05-06T07:08:09.005Z");
    EXPECT_EQ(format_iso_ms(951782400000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(format_iso_ms(951868799999), "2000-02-29T23:59:59.999Z");
    EXPECT_EQ(format_iso_ms(253402300800000), "10000-01-01T00:00:00.000Z");
    // The largest value still formats (year 584556019).
    EXPECT_EQ(format_iso_ms(std::numeric_limits<std::uint64_t>::max()).substr(0, 10), "584556019-");
}

TEST(FormatIso, RoundTrips) {
    // Across leap days, century rules and the end of a 400-year era.
    const std::uint64_t values[] = {0,
                                    1,
                                    999,
                                    86399999,
                                    86400000,
                                    T,
                                    T + 5,
                                    951782400000,
                                    4107542399999,
                                    4107542400000,
                                    13569465600000,
                                    253402300799999};
    for (std::uint64_t v : values) {
        EXPECT_EQ(parse_timestamp_ms(format_iso_ms(v)), v) << v;
    }
    // Every day of four years, one of them a century year that is not a leap year.
    for (std::uint64_t day = days_from_civil(2098, 1, 1); day < static_cast<std::uint64_t>(days_from_civil(2102, 1, 1));
         ++day) {
        const std::uint64_t ms = day * 86400000 + 3723004;
        ASSERT_EQ(parse_timestamp_ms(format_iso_ms(ms)), ms) << format_iso_ms(ms);
    }
}

TEST(DaysFromCivil, KnownDates) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(2100, 3, 1) - days_from_civil(2100, 2, 28), 1);
    EXPECT_EQ(days_from_civil(2000, 3, 1) - days_from_civil(2000, 2, 28), 2);
    EXPECT_EQ(days_from_civil(12, 1, 1), -61788528000 / 86400);
    EXPECT_EQ(days_from_civil(2024, 13, 1), days_from_civil(2025, 1, 1));
    EXPECT_EQ(days_from_civil(2024, 0, 1), days_from_civil(2023, 12, 1));
}

}  // namespace
}  // namespace morvellan_server::system::time
