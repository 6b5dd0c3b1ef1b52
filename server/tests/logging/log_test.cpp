#include "logging/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/codec.h"
#include "logging/app_log.h"
#include "support/result_assert.h"
#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvellan_server;
using logging::LogLevel;

std::vector<std::string> lines(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

constexpr std::string_view kTarget = "morvellan_server::system::fs";

TEST(AppLog, DroppedBeforeStartAndCheapWhenOff) {
    EXPECT_EQ(logging::app_level(), LogLevel::Info);
    EXPECT_FALSE(logging::enabled(LogLevel::Error));
    int built = 0;
    auto text = [&] {
        ++built;
        return std::string("expensive");
    };
    MV_LOG_ERROR(kTarget, text());
    logging::warn(kTarget, "dropped");
    EXPECT_EQ(built, 0);
    logging::flush_all();
}

TEST(AppLog, LineFormScrubbedOneLinePerRecord) {
    setenv("TZ", "UTC", 1);
    tzset();
    const fs::path folder = morvellan_test::test_dir() / "launch";
    fs::create_directories(folder);
    MV_ASSERT_OK(logging::start_app_log(folder));
    MV_ASSERT_OK(logging::start_app_log(morvellan_test::test_dir()));  // a second start changes nothing

    logging::warn(kTarget, "could not read settings.json: expected value");
    logging::info("morvellan_server::settings", "settings changed: apiKey=sk-abcdefghijklmnopqrstuvwx");
    logging::info(kTarget, "retry with password=\xffhunter2secret");
    logging::debug(kTarget, "below the level");
    logging::error(kTarget, "two\nlines");
    logging::set_app_level(LogLevel::Trace);
    int built = 0;
    MV_LOG_TRACE(kTarget, (++built, std::string("now on")));
    logging::set_app_level(LogLevel::Off);
    logging::error(kTarget, "off");
    logging::flush_all();

    EXPECT_EQ(built, 1);
    const auto got = lines(folder / "main.log");
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::string> tails;
    for (const auto& l : got) {
        EXPECT_EQ(l[4], '-');
        EXPECT_EQ(l[10], ' ');
        EXPECT_EQ(l[19], '.');
        tails.push_back(l.substr(24));
    }
    EXPECT_EQ(tails, (std::vector<std::string>{
                         "[warning] could not read settings.json: expected value",
                         "[info] settings changed: apiKey=[REDACTED]",
                         "[info] retry with password=[REDACTED]",
                         "[error] two\\nlines",
                         "[trace] now on",
                     }));
    EXPECT_FALSE(fs::exists(morvellan_test::test_dir() / "main.log"));
}

}  // namespace

namespace {

TEST(LogLevelText, NamesAndOrder) {
    using morvellan_server::logging::LogLevel;
    namespace json = morvellan_server::json;
    EXPECT_EQ(json::to_text(LogLevel::Warning), "\"warning\"");
    EXPECT_EQ(*json::from_text<LogLevel>("{\"trace\":null}"), LogLevel::Trace);
    EXPECT_FALSE(json::from_text<LogLevel>("\"Info\""));
    EXPECT_TRUE(morvellan_server::logging::admits(LogLevel::Info, LogLevel::Error));
    EXPECT_FALSE(morvellan_server::logging::admits(LogLevel::Info, LogLevel::Debug));
    EXPECT_FALSE(morvellan_server::logging::admits(LogLevel::Trace, LogLevel::Off));
}

}  // namespace
