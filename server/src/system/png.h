// PNG files of RGBA pixels, shared by the screenshots and the pasted images.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "result.h"

namespace morvellan_server::system {

// What the encoder asks of zlib and of the row filters; a baseline that measures it uses the same.
inline constexpr int kPngCompressionLevel = 1;

// The PNG file of `rgba` (rows top down, 4 bytes a pixel): 8 bits a sample, zlib's fast level,
// every row filter tried. Fails with libpng's text, or when the bytes do not match the size.
Result<std::string> encode_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

}  // namespace morvellan_server::system
