#include "logo/logo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>

#include "support/log_capture.h"
#include "support/test_dir.h"

namespace morvellan::logo {
namespace {

using morvellan_test::LogCapture;
using morvellan_test::test_dir;

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Logo, TwentyFourThemesEachItsOwn512SquarePng) {
    ASSERT_EQ(kThemes.size(), 24u);
    EXPECT_EQ(kThemes.front(), "original");
    EXPECT_EQ(kThemes[12], "flare");
    EXPECT_EQ(kThemes.back(), "snow");
    std::set<std::string> images;
    for (std::string_view name : kThemes) {
        const Theme t = theme(std::string(name));
        EXPECT_EQ(t.name, name);
        const std::string& png = t.png;
        ASSERT_GT(png.size(), 33u) << name;
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
        EXPECT_EQ(png.substr(12, 4), "IHDR") << name;
        EXPECT_EQ(big_endian(png, 16), 512u) << name;
        EXPECT_EQ(big_endian(png, 20), 512u) << name;
        EXPECT_EQ(png[25], 6) << name;  // RGBA
        images.insert(png);
    }
    EXPECT_EQ(images.size(), 24u);
}

TEST(Logo, OnlyAnExactNameChoosesItsTheme) {
    const struct {
        std::optional<std::string> logo;
        std::string_view chosen;
    } cases[] = {
        {std::nullopt, "flare"}, {"", "flare"},        {"lagoon", "lagoon"},       {"Lagoon", "flare"},
        {"lagoon ", "flare"},    {"../snow", "flare"}, {"mono-pink", "mono-pink"}, {"mono_pink", "flare"},
    };
    for (const auto& c : cases) EXPECT_EQ(theme(c.logo).name, c.chosen) << c.logo.value_or("(none)");
}

TEST(Logo, IconFileIsWrittenOverWhatWasThereAndAFailureIsAWarning) {
    const auto local = test_dir() / "local";
    std::filesystem::create_directories(local / "logos");
    std::ofstream(local / "logos" / "gold.png") << "stale";
    const auto path = write_icon_file(local, "gold");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (local / "logos" / "gold.png").string());
    EXPECT_EQ(read(*path), theme("gold").png);

    // "logos" is a file, so no folder can be made there.
    const auto blocked = test_dir() / "blocked";
    std::filesystem::create_directories(blocked);
    std::ofstream(blocked / "logos") << "not a folder";
    LogCapture log;
    EXPECT_FALSE(write_icon_file(blocked, std::nullopt));
    EXPECT_NE(log.text().find("[warning] morvellan_lib::logo: notification icon could not be written: "),
              std::string::npos)
        << log.text();
}

}  // namespace
}  // namespace morvellan::logo
