// The screenshot: the main screen chosen from the screen layer, encoded as PNG, in a data URL or
// a file.
#include <string>
#include <string_view>
#include <vector>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/screens.h"
#include "harness/tools/computer/internal/x11.h"
#include "json/record.h"
#include "system/base64.h"
#include "system/fs/atomic_write.h"
#include "system/fs/folders.h"
#include "system/png.h"
#include "system/time.h"

namespace morvellan_server::harness::tools::computer {

MV_JSON_RECORD(ScreenshotImage) {
    static const auto d = json::record<ScreenshotImage>(
        "ScreenshotImage", {
                               json::required<&ScreenshotImage::dataUrl>("dataUrl"),
                               json::required<&ScreenshotImage::width>("width"),
                               json::required<&ScreenshotImage::height>("height"),
                               json::required<&ScreenshotImage::screenWidth>("screenWidth"),
                               json::required<&ScreenshotImage::screenHeight>("screenHeight"),
                           });
    return d;
}

namespace internal {

namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

}  // namespace

Result<std::string> encode_png(const Picture& picture) {
    return system::encode_png(picture.width, picture.height, picture.rgba);
}

Result<ScreenshotImage> capture_with(ScreenLayer& layer, std::string* png) {
    const std::vector<Screen> screens =
        MV_TRY_WITH(layer.list_screens(), [](Error e) { return fail("Could not list the screens: " + e.message); });
    if (screens.empty()) return fail("No screen to capture");
    const Screen* chosen = &screens.front();
    for (const Screen& screen : screens) {
        if (screen.position && screen.position->x == 0 && screen.position->y == 0) {
            chosen = &screen;
            break;
        }
    }
    const Size size = MV_TRY(layer.mode_size(*chosen));
    const Picture picture =
        MV_TRY_WITH(layer.capture(*chosen), [](Error e) { return fail("Could not capture the screen: " + e.message); });
    std::string bytes =
        MV_TRY_WITH(encode_png(picture), [](Error e) { return fail("Could not encode the screenshot: " + e.message); });
    ScreenshotImage image;
    image.dataUrl = std::string(kDataUrlPrefix) + system::base64(bytes);
    image.width = picture.width;
    image.height = picture.height;
    image.screenWidth = size.width;
    image.screenHeight = size.height;
    if (png != nullptr) *png = std::move(bytes);
    return image;
}

}  // namespace internal

Result<ScreenshotImage> capture_screen() {
    internal::x11::Screens screens;
    return internal::capture_with(screens);
}

Result<std::filesystem::path> screenshot_to_file(const std::filesystem::path& folder) {
    internal::x11::Screens screens;
    std::string png;
    MV_TRY(internal::capture_with(screens, &png));
    MV_TRY_WITH(system::fs::create_private_folders(folder),
                [&](Error e) { return fail("Could not make " + folder.string() + ": " + e.message); });
    const std::filesystem::path path = folder / ("screen-" + std::to_string(system::time::now_ms()) + ".png");
    MV_TRY_WITH(system::fs::write_file_atomic(path, png, system::fs::FileMode::OwnerOnly),
                [&](Error e) { return fail("Could not write " + path.string() + ": " + e.message); });
    return path;
}

}  // namespace morvellan_server::harness::tools::computer
