// The clipboard commands against a real selection owner: xclip on the test's own X server, read
// through GTK's clipboard on this thread's main loop.
#include "window/clipboard.h"

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/attachments.h"
#include "commands/command_server.h"
#include "server.h"
#include "shell/headless/client.h"
#include "support/peak_memory.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/png.h"
#include "system/process/process.h"
#include "window/display.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
namespace process = morvellan_server::system::process;
using command_table::Answer;
using morvellan_test::Display;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using nlohmann::json;

bool run_shell(const std::string& script) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.stdin_stream = process::NullStream{};
    auto status = process::run_to_exit(command);
    return status && status->success();
}

// The pixels libpng itself reads from a PNG file, as RGBA.
std::vector<std::uint8_t> png_pixels(const std::string& file, std::uint32_t& width, std::uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = image.width;
    height = image.height;
    return pixels;
}

// A PNG of 20000 x 20000 blank pixels: small on the wire, 1.6 GB once decoded.
std::string huge_png() {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
        },
        nullptr);
    constexpr std::uint32_t kSide = 20000;
    png_set_IHDR(png, info, kSide, kSide, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(kSide / 8, 0);
    for (std::uint32_t y = 0; y < kSide; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

class ClipboardCommands : public CommandGroupTest {
protected:
    void SetUp() override {
        if (!display_.skip_reason().empty()) GTEST_SKIP() << display_.skip_reason();
        if (!run_shell("command -v xclip >/dev/null")) GTEST_SKIP() << "xclip is not installed";
        state_->manage(window::gtk_clipboard_reader());
        ASSERT_NO_FATAL_FAILURE(serve(register_attachment_commands));
    }
    void TearDown() override { release(); }

    // A task's call, with this thread running the main loop that GTK answers on meanwhile.
    Answer call(const std::string& command, const json& args = json::object()) {
        command_table::Answers answers;
        EXPECT_TRUE(table_.invoke_handler(
            command_table::make_call(command, args.dump(), command_table::AppHandle(state_), answers.resolver())));
        EXPECT_TRUE(morvellan_test::pump_until([&] { return !answers.all().empty(); })) << command;
        const auto got = answers.all();
        return got.empty() ? Answer{} : got[0].answer;
    }

    // xclip owns the clipboard with the file's bytes as `target` until it is ended.
    void offer(const std::string& target, const std::string& bytes) {
        release();
        const fs::path file = test_dir() / "offered";
        write_file(file, bytes);
        process::Command command;
        command.program = "xclip";
        command.args = {"-selection", "clipboard", "-t", target, "-i", "-quiet", file.string()};
        command.stdin_stream = process::NullStream{};
        command.stdout_stream = process::NullStream{};
        auto child = process::spawn(command);
        MV_ASSERT_OK(child);
        owner_.emplace(std::move(*child));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!run_shell("xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qx '" + target + "'")) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "xclip never owned the clipboard";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void release() {
        if (!owner_) return;
        owner_->kill_tree(SIGKILL);
        (void)owner_->wait();
        owner_.reset();
    }
    // The attachment's file, read back.
    std::string pasted_file(const Answer& a) {
        EXPECT_TRUE(a.resolved) << a.json;
        if (!a.resolved || a.json == "null") return {};
        const json attachment = json::parse(a.json);
        EXPECT_EQ(attachment["kind"], "image");
        EXPECT_EQ(attachment["name"], "Pasted image.png");
        EXPECT_EQ(fs::path(attachment["path"].get<std::string>()).extension(), ".png");
        return morvellan_test::read_file(attachment["path"].get<std::string>());
    }

    Display display_;
    std::optional<process::Child> owner_;
};

TEST_F(ClipboardCommands, APngFromAnotherClientIsPastedWithTheSamePixels) {
    const std::uint32_t width = 5, height = 3;
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < width * height; ++i)
        rgba.insert(rgba.end(),
                    {std::uint8_t(i * 17), std::uint8_t(255 - i * 9), std::uint8_t(i * i), std::uint8_t(40 + i * 13)});
    MV_ASSERT_OK_AND_ASSIGN(const std::string file, ms::system::encode_png(width, height, rgba));
    offer("image/png", file);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(png_pixels(pasted_file(call("paste_clipboard_image")), w, h), rgba);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(call("clipboard_files").json, "[]");
}

// A JPEG's pixbuf has three channels and rows padded past 3 x 7 bytes: every pixel must still land.
TEST_F(ClipboardCommands, AnOddWidthJpegIsPastedWithTheRightPixels) {
    GdkPixbuf* source = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 7, 5);
    gdk_pixbuf_fill(source, 0xC8285AFF);
    gchar* bytes = nullptr;
    gsize size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(source, &bytes, &size, "jpeg", nullptr, "quality", "100", nullptr));
    g_object_unref(source);
    offer("image/jpeg", std::string(bytes, size));
    g_free(bytes);
    std::uint32_t w = 0, h = 0;
    const std::vector<std::uint8_t> pixels = png_pixels(pasted_file(call("paste_clipboard_image")), w, h);
    ASSERT_EQ(w, 7u);
    ASSERT_EQ(h, 5u);
    ASSERT_EQ(pixels.size(), 7u * 5 * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        EXPECT_NEAR(pixels[i], 0xC8, 4) << i / 4;
        EXPECT_NEAR(pixels[i + 1], 0x28, 4) << i / 4;
        EXPECT_NEAR(pixels[i + 2], 0x5A, 4) << i / 4;
        EXPECT_EQ(pixels[i + 3], 0xFF) << i / 4;
    }
}

TEST_F(ClipboardCommands, AHugePictureTextOnlyAndAStoppedOwnerAnswerNull) {
    const std::string huge = huge_png();
    offer("image/png", huge);
    const std::size_t before = morvellan_test::peak_memory();
    EXPECT_EQ(call("paste_clipboard_image").json, "null");
    EXPECT_LT(morvellan_test::peak_memory() - before, std::size_t{256} << 20);

    offer("UTF8_STRING", "only text");
    EXPECT_EQ(call("paste_clipboard_image").json, "null");
    EXPECT_EQ(call("clipboard_files").json, "[]");

    offer("image/png", huge);
    ASSERT_EQ(::kill(owner_->pid(), SIGSTOP), 0);
    EXPECT_EQ(call("paste_clipboard_image").json, "null");
    EXPECT_EQ(call("clipboard_files").json, "[]");
    ::kill(owner_->pid(), SIGCONT);
    EXPECT_FALSE(fs::exists(server_->pasted_dir));
}

TEST_F(ClipboardCommands, FileListsOfBothFormatsGiveTheirLocalFiles) {
    offer("text/uri-list",
          "# copied\r\nfile:///tmp/a%20b/c.txt\r\nhttp://example.com/x\r\nfile://localhost/d\r\n"
          "file://elsewhere/e\r\n");
    EXPECT_EQ(json::parse(call("clipboard_files").json), json({"/tmp/a b/c.txt", "/d"}));
    offer("x-special/gnome-copied-files", "cut\nfile:///f\nfile:///g%FFh");
    EXPECT_EQ(json::parse(call("clipboard_files").json), json({"/f", "/g\xef\xbf\xbdh"}));
    EXPECT_EQ(call("paste_clipboard_image").json, "null");
}

TEST_F(ClipboardCommands, CopyTextIsRefusedAndTheClipboardKeepsItsText) {
    offer("UTF8_STRING", "keep me");
    const Answer copied = call("copy_text", {{"text", "replace me"}});
    EXPECT_FALSE(copied.resolved);
    EXPECT_EQ(copied.json, command_table::quoted("Could not copy"));
    const fs::path read = test_dir() / "read";
    ASSERT_TRUE(run_shell("xclip -selection clipboard -o > '" + read.string() + "'"));
    EXPECT_EQ(morvellan_test::read_file(read), "keep me");
    EXPECT_EQ(call("clipboard_editor_data").json, "null");
}

// The headless shell sets GTK up on a thread of its own when its display opens, and has no
// clipboard without one.
TEST_F(ClipboardCommands, TheHeadlessShellReadsTheClipboardOfItsDisplayAndNoneWithout) {
    const std::vector<std::uint8_t> rgba = {10, 20, 30, 255, 200, 100, 0, 128, 1, 2, 3, 4};
    MV_ASSERT_OK_AND_ASSIGN(const std::string file, ms::system::encode_png(3, 1, rgba));
    offer("image/png", file);
    {
        morvellan_test::HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
        const auto pasted = shell.ok("paste_clipboard_image");
        ASSERT_TRUE(pasted.is_object()) << pasted.dump();
        EXPECT_EQ(pasted["name"], "Pasted image.png");
        std::uint32_t w = 0, h = 0;
        EXPECT_EQ(png_pixels(morvellan_test::read_file(pasted["path"].get<std::string>()), w, h), rgba);
        EXPECT_EQ(shell.ok("clipboard_files"), morvellan_test::Json::array());
    }
    morvellan_test::HeadlessClient blind(MORVELLAN_HEADLESS_BINARY, {{"DISPLAY", std::nullopt}});
    EXPECT_EQ(blind.ok("paste_clipboard_image"), morvellan_test::Json());
    EXPECT_EQ(blind.ok("clipboard_files"), morvellan_test::Json::array());
}

}  // namespace
}  // namespace morvellan::commands
