// capture_screen of a 1280x800x24 Xvfb screen to its PNG data URL, against the same work written
// by hand: a connection, XGetImage of the root, the pixels to RGBA, libpng at zlib's fast level
// with every row filter, libsodium's base64. Both open their own connection on every run.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sodium.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness/tools/computer.h"
#include "ratio_main.h"
#include "system/process/process.h"

// Xlib last: its macros would rename names of ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace process = morvellan_server::system::process;
namespace computer = morvellan_server::harness::tools::computer;

namespace {

constexpr int kWidth = 1280, kHeight = 800;

// A server busy with other clients may refuse a connection for a moment.
Display* open_display() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (Display* d = XOpenDisplay(nullptr)) return d;
        ::usleep(20000);
    }
    return nullptr;
}

// The private server, with a screen of varied colours so the encoder has real work.
struct Screen {
    std::optional<process::Child> xvfb;
    std::string skip;
    Screen() {
        process::Command command;
        command.program = "Xvfb";
        command.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        command.stdin_stream = process::NullStream{};
        command.stdout_stream = process::PipeStream{};
        command.stderr_stream = process::NullStream{};
        auto child = process::spawn(command);
        if (!child) {
            skip = "Xvfb could not start: " + child.error();
            return;
        }
        xvfb = std::move(*child);
        std::string number;
        char c = 0;
        while (::read(xvfb->stdout_pipe().get(), &c, 1) == 1 && c != '\n') number += c;
        if (number.empty()) {
            skip = "Xvfb gave no display number";
            return;
        }
        const std::string name = ":" + number;
        ::setenv("DISPLAY", name.c_str(), 1);
        Display* d = open_display();
        if (d == nullptr) {
            skip = "the X server " + name + " took no connection";
            return;
        }
        GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
        unsigned seed = 7;
        for (int y = 0; y < kHeight; y += 8) {
            for (int x = 0; x < kWidth; x += 8) {
                seed = seed * 1103515245u + 12345u;
                XSetForeground(d, gc, seed >> 8 & 0xFFFFFF);
                XFillRectangle(d, DefaultRootWindow(d), gc, x, y, 8 + (seed >> 28), 8);
            }
        }
        XFreeGC(d, gc);
        XSync(d, False);
        XCloseDisplay(d);
    }
    ~Screen() {
        if (!xvfb) return;
        xvfb->kill_tree(SIGKILL);
        (void)xvfb->wait();
    }
};

Screen& screen() {
    static Screen s;
    return s;
}

void append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

bool encode(std::string* out, const std::vector<png_bytep>* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, &append, nullptr);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows->data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::string by_hand() {
    Display* d = open_display();
    if (d == nullptr) return {};
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    std::vector<unsigned char> rgba(std::size_t{kWidth} * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        const unsigned char* in = reinterpret_cast<unsigned char*>(image->data) + y * image->bytes_per_line;
        unsigned char* out = rgba.data() + static_cast<std::size_t>(y) * kWidth * 4;
        for (int x = 0; x < kWidth; ++x, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 255;
        }
    }
    XDestroyImage(image);
    XCloseDisplay(d);
    std::vector<png_bytep> rows(kHeight);
    for (int y = 0; y < kHeight; ++y) rows[y] = rgba.data() + static_cast<std::size_t>(y) * kWidth * 4;
    std::string png;
    encode(&png, &rows);
    std::string b64(sodium_base64_encoded_len(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()), png.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.pop_back();
    return "data:image/png;base64," + b64;
}

void BM_CaptureScreen(benchmark::State& state) {
    if (!screen().skip.empty()) return state.SkipWithError(screen().skip.c_str());
    for (auto _ : state) {
        auto image = computer::capture_screen();
        if (!image) return state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image->dataUrl.data());
    }
}
BENCHMARK(BM_CaptureScreen)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ByHand(benchmark::State& state) {
    if (!screen().skip.empty()) return state.SkipWithError(screen().skip.c_str());
    for (auto _ : state) {
        std::string url = by_hand();
        benchmark::DoNotOptimize(url.data());
    }
}
BENCHMARK(BM_ByHand)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_CaptureScreen/iterations:20", "BM_ByHand/iterations:20"}});
}
