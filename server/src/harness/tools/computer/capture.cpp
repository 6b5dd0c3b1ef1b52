// The screenshot: the main screen chosen from the screen layer, encoded as PNG, in a data URL or
// a file.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "harness/tools/computer.h"
#include "harness/tools/computer/internal/screens.h"
#include "harness/tools/computer/internal/x11.h"
#include "json/record.h"
#include "system/base64.h"
#include "system/fs/atomic_write.h"
#include "system/fs/folders.h"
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

struct PngSink {
    std::string* out = nullptr;
    char message[256] = {};
};

void png_failed(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::strncpy(sink->message, message != nullptr ? message : "libpng failed", sizeof sink->message - 1);
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<PngSink*>(png_get_io_ptr(png))->out->append(reinterpret_cast<const char*>(data), length);
}

void png_flushed(png_structp) {}

// Only plain values live in this frame: libpng leaves it by longjmp on an error.
bool write_png(png_structp png, png_infop info, PngSink* sink, const Picture* picture, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, &png_append, &png_flushed);
    png_set_IHDR(png, info, picture->width, picture->height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

Result<std::string> encode_png(const Picture& picture) {
    if (picture.rgba.size() != std::size_t{picture.width} * picture.height * 4)
        return fail("the picture's bytes do not match its size");
    std::string out;
    PngSink sink;
    sink.out = &out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, &png_failed, &png_warned);
    if (png == nullptr) return fail("libpng could not start");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return fail("libpng could not start");
    }
    std::vector<png_bytep> rows(picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y)
        rows[y] = const_cast<png_bytep>(picture.rgba.data() + std::size_t{y} * picture.width * 4);
    const bool written = write_png(png, info, &sink, &picture, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!written) return fail(sink.message);
    return out;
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
