// A 3840 x 2160 clipboard picture pasted: its RGBA pixels encoded and written as the pasted PNG
// through the shared image writer, against libpng called directly on the same pixels at the same
// compression level and filters, into memory.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clipboard/reader.h"
#include "commands/attachments.h"
#include "ratio_main.h"
#include "system/png.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWidth = 3840, kHeight = 2160;

// A screenshot-like picture: flat panels with gradients and some noise, so the filters have work.
const morvellan::clipboard::Image& picture() {
    static const morvellan::clipboard::Image image = [] {
        morvellan::clipboard::Image made{kWidth, kHeight, {}};
        made.rgba.resize(std::size_t{kWidth} * kHeight * 4);
        unsigned seed = 11;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                std::uint8_t* p = &made.rgba[(std::size_t{y} * kWidth + x) * 4];
                seed = seed * 1103515245u + 12345u;
                const bool panel = (x / 480 + y / 270) % 2 == 0;
                p[0] = static_cast<std::uint8_t>(panel ? 30 + x % 64 : 220 - y % 32);
                p[1] = static_cast<std::uint8_t>(panel ? 40 + y % 48 : 200);
                p[2] = static_cast<std::uint8_t>((seed >> 24) % 8 + (panel ? 60 : 180));
                p[3] = 255;
            }
        }
        return made;
    }();
    return image;
}

fs::path pasted_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp != nullptr ? tmp : "/tmp") / ("bench-pasted-" + std::to_string(::getpid()));
}

void BM_PasteImage(benchmark::State& state) {
    const fs::path folder = pasted_folder();
    for (auto _ : state) {
        auto saved = morvellan::commands::attachments::save_clipboard_image(folder, picture());
        if (!saved || !*saved) {
            state.SkipWithError("the picture was not saved");
            break;
        }
        state.PauseTiming();
        fs::remove((*saved)->path);
        state.ResumeTiming();
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_PasteImage)->Unit(benchmark::kMillisecond)->Iterations(10);

void append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void BM_LibpngEncode(benchmark::State& state) {
    const morvellan::clipboard::Image& image = picture();
    for (auto _ : state) {
        std::string out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, &append, nullptr);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, morvellan_server::system::kPngCompressionLevel);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        png_write_info(png, info);
        std::vector<png_bytep> rows(kHeight);
        for (std::uint32_t y = 0; y < kHeight; ++y)
            rows[y] = const_cast<png_bytep>(image.rgba.data() + std::size_t{y} * kWidth * 4);
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LibpngEncode)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_PasteImage/iterations:10", "BM_LibpngEncode/iterations:10"}});
}
