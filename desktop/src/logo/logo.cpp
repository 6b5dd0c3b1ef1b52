#include "logo/logo.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <vector>

#include "logging/log.h"
#include "system/fs/atomic_write.h"

namespace morvellan::logo {
namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// Two gradient ends and the emblem's colour, one row per theme of kThemes.
struct Palette {
    Rgb from, to, mark;
};

constexpr Palette kPalettes[] = {
    {{0x4b, 0x3b, 0xd6}, {0x8c, 0x5c, 0xf6}, {0xff, 0xff, 0xff}},  // original
    {{0xff, 0x7a, 0x3d}, {0xff, 0xd1, 0x4a}, {0xff, 0xff, 0xff}},  // sunrise
    {{0x2f, 0x9e, 0x44}, {0xa6, 0xde, 0x5a}, {0xff, 0xff, 0xff}},  // meadow
    {{0x00, 0x8c, 0xa8}, {0x4f, 0xd6, 0xd0}, {0xff, 0xff, 0xff}},  // lagoon
    {{0xff, 0x9a, 0x8b}, {0xff, 0xd3, 0xb0}, {0x5a, 0x2a, 0x22}},  // peach
    {{0xa0, 0x7c, 0xe0}, {0xe0, 0xc8, 0xf8}, {0x3a, 0x22, 0x5e}},  // lilac
    {{0x00, 0x4c, 0xff}, {0x00, 0xd4, 0xff}, {0xff, 0xf1, 0x00}},  // electric
    {{0xff, 0x4f, 0x81}, {0x00, 0xc9, 0xa7}, {0xff, 0xff, 0xff}},  // tropic
    {{0xff, 0x5e, 0xa8}, {0x5e, 0xc8, 0xff}, {0xff, 0xff, 0xff}},  // popsicle
    {{0x1b, 0x10, 0x3c}, {0xe0, 0x2e, 0x8f}, {0x39, 0xff, 0x14}},  // arcade
    {{0xf9, 0xd4, 0x23}, {0xff, 0x8c, 0x00}, {0x2b, 0x2b, 0x2b}},  // zest
    {{0x0f, 0x2a, 0x2a}, {0x1d, 0xe9, 0xb6}, {0xff, 0xff, 0xff}},  // neon-mint
    {{0xff, 0x3d, 0x00}, {0xff, 0xb3, 0x00}, {0xff, 0xff, 0xff}},  // flare
    {{0x7c, 0xd3, 0x1f}, {0xf4, 0xff, 0x5e}, {0x1e, 0x3a, 0x00}},  // lime-pop
    {{0xff, 0xb3, 0xc6}, {0xff, 0xe5, 0x99}, {0x6b, 0x2d, 0x5c}},  // sherbet
    {{0xe9, 0x1e, 0x63}, {0xe9, 0x1e, 0x63}, {0xff, 0xff, 0xff}},  // mono-pink
    {{0x1e, 0x63, 0xe9}, {0x1e, 0x63, 0xe9}, {0xff, 0xff, 0xff}},  // mono-blue
    {{0x7b, 0x1f, 0xe9}, {0x7b, 0x1f, 0xe9}, {0xff, 0xff, 0xff}},  // mono-violet
    {{0x1f, 0xa8, 0x4f}, {0x1f, 0xa8, 0x4f}, {0xff, 0xff, 0xff}},  // mono-green
    {{0xf5, 0x7c, 0x00}, {0xf5, 0x7c, 0x00}, {0xff, 0xff, 0xff}},  // mono-orange
    {{0x2c, 0x33, 0x3a}, {0x5b, 0x66, 0x70}, {0xd0, 0xd6, 0xdc}},  // gunmetal
    {{0x05, 0x0a, 0x30}, {0x1a, 0x23, 0x7e}, {0xc5, 0xca, 0xe9}},  // midnight
    {{0xb8, 0x86, 0x0b}, {0xff, 0xd7, 0x00}, {0x3e, 0x2c, 0x00}},  // gold
    {{0xe8, 0xee, 0xf3}, {0xff, 0xff, 0xff}, {0x5a, 0x6b, 0x7a}},  // snow
};
static_assert(std::size(kPalettes) == kThemes.size());

std::uint8_t mix(std::uint8_t a, std::uint8_t b, double t) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

// A rounded square with a diagonal gradient and a ring with a dot: coverage is worked out per
// pixel from distances, so edges are smooth without a drawing library.
std::vector<std::uint8_t> draw(const Palette& p) {
    constexpr int n = kSize;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(n) * n * 4);
    const double c = n / 2.0, half = n / 2.0 - 8, radius = 96;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // Signed distance to the rounded square.
            const double qx = std::abs(px - c) - (half - radius), qy = std::abs(py - c) - (half - radius);
            const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0);
            const double body = std::clamp(radius - outside + 0.5, 0.0, 1.0);
            const double t = (px + py) / (2.0 * n);
            Rgb col{mix(p.from.r, p.to.r, t), mix(p.from.g, p.to.g, t), mix(p.from.b, p.to.b, t)};
            const double d = std::hypot(px - c, py - c);
            const double ring = std::clamp(28.5 - std::abs(d - 150), 0.0, 1.0);
            const double dot = std::clamp(56.5 - d, 0.0, 1.0);
            const double mark = std::max(ring, dot);
            col = {mix(col.r, p.mark.r, mark), mix(col.g, p.mark.g, mark), mix(col.b, p.mark.b, mark)};
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * n + x) * 4];
            out[0] = col.r;
            out[1] = col.g;
            out[2] = col.b;
            out[3] = static_cast<std::uint8_t>(std::lround(255 * body));
        }
    }
    return rgba;
}

void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

std::string encode(const std::vector<std::uint8_t>& rgba) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, append, nullptr);
    png_set_IHDR(png, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kSize; ++y) {
        png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<std::size_t>(y) * kSize * 4]));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::size_t index_of(const std::optional<std::string>& logo) {
    if (logo) {
        for (std::size_t i = 0; i < kThemes.size(); ++i) {
            if (kThemes[i] == *logo) return i;
        }
    }
    return static_cast<std::size_t>(std::find(kThemes.begin(), kThemes.end(), kDefaultTheme) - kThemes.begin());
}

}  // namespace

Theme theme(const std::optional<std::string>& logo) {
    static std::once_flag once[kThemes.size()];
    static std::string images[kThemes.size()];
    const std::size_t i = index_of(logo);
    std::call_once(once[i], [i] { images[i] = encode(draw(kPalettes[i])); });
    return {kThemes[i], images[i]};
}

std::optional<std::string> write_icon_file(const std::filesystem::path& local_data,
                                           const std::optional<std::string>& logo) {
    const Theme chosen = theme(logo);
    const std::filesystem::path folder = local_data / "logos";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        morvellan_server::logging::warn(kLogTarget, "notification icon could not be written: " + ec.message());
        return std::nullopt;
    }
    const std::filesystem::path file = folder / (std::string(chosen.name) + ".png");
    if (auto written = morvellan_server::system::fs::write_file_atomic(file, chosen.png); !written) {
        morvellan_server::logging::warn(kLogTarget, "notification icon could not be written: " + written.error());
        return std::nullopt;
    }
    return file.string();
}

}  // namespace morvellan::logo
