// The screenshot: which screen, its PNG and data URL, and the file it is written to; the screen
// layouts Xvfb cannot show come from a stand-in screen layer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/screens.h"
#include "harness/tools/computer/x_server.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::harness::tools::computer {
namespace {

using internal::Picture;
using internal::Point;
using internal::Screen;
using internal::Size;
using morvellan_test::decode_png;

// Screens at the given positions, each `index + 1` pixels wide and 2 high, every pixel of screen i
// holding the value i in its red sample.
class StandInScreens : public internal::ScreenLayer {
public:
    explicit StandInScreens(std::vector<std::optional<Point>> positions) : positions_(std::move(positions)) {}
    Result<std::vector<Screen>> list_screens() override {
        if (list_error) return fail(*list_error);
        std::vector<Screen> screens;
        for (std::size_t i = 0; i < positions_.size(); ++i) screens.push_back({positions_[i], static_cast<int>(i)});
        return screens;
    }
    Result<Size> mode_size(const Screen& screen) override {
        if (size_error) return fail(*size_error);
        return Size{static_cast<std::uint32_t>(screen.index + 1) * 10, 20};
    }
    Result<Picture> capture(const Screen& screen) override {
        if (capture_error) return fail(*capture_error);
        Picture picture{static_cast<std::uint32_t>(screen.index + 1), 2, {}};
        for (std::uint32_t i = 0; i < picture.width * 2; ++i)
            picture.rgba.insert(picture.rgba.end(), {static_cast<std::uint8_t>(screen.index), 0, 0, 255});
        return picture;
    }
    std::optional<std::string> list_error, size_error, capture_error;

private:
    std::vector<std::optional<Point>> positions_;
};

std::string png_of(const ScreenshotImage& image) {
    const std::string prefix = "data:image/png;base64,";
    if (!image.dataUrl.starts_with(prefix)) return {};
    std::string b64 = image.dataUrl.substr(prefix.size());
    std::string bytes;
    int value = 0, bits = -8;
    for (const char c : b64) {
        const auto at = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
        if (at == std::string_view::npos) break;
        value = (value << 6) + static_cast<int>(at);
        bits += 6;
        if (bits >= 0) {
            bytes.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return bytes;
}

TEST(ComputerScreens, TheScreenAtTheOriginIsChosenElseTheFirstListed) {
    const struct {
        std::vector<std::optional<Point>> positions;
        int chosen;
    } cases[] = {
        {{Point{1920, 0}, Point{0, 0}}, 1},                 // (0, 0) listed second
        {{std::nullopt, Point{0, 0}, Point{0, 0}}, 1},      // an unreadable position is passed over
        {{Point{100, 0}, Point{0, 100}, Point{-1, 0}}, 0},  // none at (0, 0): the first
        {{std::nullopt}, 0},
    };
    for (const auto& c : cases) {
        StandInScreens layer(c.positions);
        std::string png;
        MV_ASSERT_OK_AND_ASSIGN(ScreenshotImage image, internal::capture_with(layer, &png));
        EXPECT_EQ(image.width, static_cast<std::uint32_t>(c.chosen + 1));
        EXPECT_EQ(image.height, 2u);
        EXPECT_EQ(image.screenWidth, static_cast<std::uint32_t>(c.chosen + 1) * 10);
        EXPECT_EQ(image.screenHeight, 20u);
        const auto decoded = decode_png(png);
        ASSERT_EQ(decoded.width, image.width);
        EXPECT_EQ(decoded.pixel(0, 1), (static_cast<std::uint32_t>(c.chosen) << 24) | 0xFF);
        EXPECT_EQ(png_of(image), png);
    }
}

TEST(ComputerScreens, EachFailureHasItsText) {
    StandInScreens none({});
    EXPECT_EQ(internal::capture_with(none).error(), "No screen to capture");

    StandInScreens layer({Point{0, 0}});
    layer.list_error = "no X display";
    EXPECT_EQ(internal::capture_with(layer).error(), "Could not list the screens: no X display");
    layer.list_error.reset();
    layer.size_error = "the mode is gone";
    EXPECT_EQ(internal::capture_with(layer).error(), "the mode is gone");
    layer.size_error.reset();
    layer.capture_error = "BadMatch";
    EXPECT_EQ(internal::capture_with(layer).error(), "Could not capture the screen: BadMatch");

    EXPECT_EQ(internal::encode_png(Picture{0, 0, {}}).error(), "Invalid IHDR data");
    EXPECT_EQ(internal::encode_png(Picture{2, 2, {1, 2, 3}}).error(), "the picture's bytes do not match its size");
}

TEST(ComputerCapture, WithoutADisplayNothingIsListed) {
    morvellan_test::ScopedEnv no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(capture_screen().error(), "Could not list the screens: no X display");
    EXPECT_EQ(perform(Move{1, 1}).error(), "Could not take control of the pointer: no X display");
    EXPECT_EQ(screenshot_to_file(morvellan_test::test_dir() / "shots").error(),
              "Could not list the screens: no X display");
    EXPECT_FALSE(std::filesystem::exists(morvellan_test::test_dir() / "shots"));
}

TEST(ComputerCapture, AWindowOfKnownColoursGivesTheSamePixelsAtDepth24And16) {
    std::vector<morvellan_test::Decoded> pictures;
    for (const char* geometry : {"320x200x24", "320x200x16"}) {
        morvellan_test::XServer server(geometry);
        if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
        morvellan_test::Painter painter(server.display(), 320, 200);
        ASSERT_TRUE(painter.ready());
        MV_ASSERT_OK_AND_ASSIGN(ScreenshotImage image, capture_screen());
        EXPECT_EQ(image.width, 320u);
        EXPECT_EQ(image.height, 200u);
        EXPECT_EQ(image.screenWidth, 320u);  // no scaling on X11
        EXPECT_EQ(image.screenHeight, 200u);
        const std::string png = png_of(image);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        pictures.push_back(decode_png(png));
        const auto& picture = pictures.back();
        ASSERT_EQ(picture.width, 320u) << geometry;
        EXPECT_EQ(picture.pixel(0, 0), 0xFF0000FFu) << geometry;
        EXPECT_EQ(picture.pixel(319, 0), 0x00FF00FFu) << geometry;
        EXPECT_EQ(picture.pixel(0, 199), 0x0000FFFFu) << geometry;
        EXPECT_EQ(picture.pixel(319, 199), 0xFFFFFFFFu) << geometry;
        EXPECT_EQ(picture.pixel(159, 99), 0xFF0000FFu) << geometry;
        EXPECT_EQ(picture.pixel(160, 100), 0xFFFFFFFFu) << geometry;
    }
    EXPECT_EQ(pictures[0].rgba, pictures[1].rgba);
}

TEST(ComputerCapture, ScreenshotFilesAreNamedByTheClockPrivateAndReplaceALinkUnfollowed) {
    morvellan_test::XServer server("64x48x24");
    if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
    const auto folder = morvellan_test::test_dir() / "cache" / "screenshots";
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    MV_ASSERT_OK_AND_ASSIGN(std::filesystem::path path, screenshot_to_file(folder));
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(path.parent_path(), folder);
    const std::string name = path.filename().string();
    ASSERT_TRUE(name.starts_with("screen-") && name.ends_with(".png")) << name;
    const long long ms = std::stoll(name.substr(7, name.size() - 11));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(folder.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    const auto decoded = decode_png(morvellan_test::read_file(path));
    EXPECT_EQ(decoded.width, 64u);
    EXPECT_EQ(decoded.height, 48u);

    // A link where the next file will go is replaced; what it points at is left alone. The
    // clock names the file, so the link is laid for each of the next few milliseconds.
    const auto victim = morvellan_test::test_dir() / "victim";
    std::ofstream(victim) << "keep";
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (long long t = now; t < now + 5000; ++t)
        std::filesystem::create_symlink(victim, folder / ("screen-" + std::to_string(t) + ".png"));
    MV_ASSERT_OK_AND_ASSIGN(std::filesystem::path replaced, screenshot_to_file(folder));
    EXPECT_FALSE(std::filesystem::is_symlink(replaced));
    EXPECT_EQ(decode_png(morvellan_test::read_file(replaced)).width, 64u);
    EXPECT_EQ(morvellan_test::read_file(victim), "keep");
}

TEST(ComputerCapture, AFolderPathThatIsAFileIsNotMade) {
    morvellan_test::XServer server("64x48x24");
    if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
    const auto file = morvellan_test::test_dir() / "plain";
    std::ofstream(file) << "x";
    EXPECT_EQ(screenshot_to_file(file).error(), "Could not make " + file.string() + ": Not a directory (os error 20)");
    EXPECT_EQ(screenshot_to_file(file / "below").error(),
              "Could not make " + (file / "below").string() + ": Not a directory (os error 20)");
    EXPECT_EQ(morvellan_test::read_file(file), "x");
}

}  // namespace
}  // namespace morvellan_server::harness::tools::computer
