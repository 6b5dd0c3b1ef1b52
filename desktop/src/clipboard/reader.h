// The clipboard reader, managed state: what the shell's display holds on its CLIPBOARD selection.
// The window shell fills it from GTK on its main loop; a shell without a display registers none.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace morvellan::clipboard {

// The longest a read waits for the selection's owner: a stopped owner never answers.
inline constexpr std::chrono::seconds kReadWait{5};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows top down, 4 bytes a pixel
};

struct Reader {
    // Each blocks the calling thread (never the main loop's) for at most kReadWait. No image, no
    // answer in time or any failure gives none; no file list gives an empty one.
    std::function<std::optional<Image>()> image;
    std::function<std::vector<std::filesystem::path>()> files;
};

}  // namespace morvellan::clipboard
