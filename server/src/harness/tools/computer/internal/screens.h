// The screen layer capture_screen stands on: a list of screens, each with its position and size,
// and a picture of one. X11 gives one; tests give their own for the layouts Xvfb cannot show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness/tools/computer.h"
#include "result.h"

namespace morvellan_server::harness::tools::computer::internal {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct Screen {
    std::optional<Point> position;  // none: the layer could not read it
    int index = 0;                  // the layer's own handle
};

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows top down, 4 bytes a pixel
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class ScreenLayer {
public:
    virtual ~ScreenLayer() = default;
    virtual Result<std::vector<Screen>> list_screens() = 0;
    virtual Result<Size> mode_size(const Screen& screen) = 0;
    virtual Result<Picture> capture(const Screen& screen) = 0;
};

// The PNG file of the picture: RGBA, 8 bits a sample, zlib's fast level, every row filter tried.
Result<std::string> encode_png(const Picture& picture);

// capture_screen over a layer; `png` receives the file's bytes (screenshot_to_file writes them).
Result<ScreenshotImage> capture_with(ScreenLayer& layer, std::string* png = nullptr);

}  // namespace morvellan_server::harness::tools::computer::internal
