#include "commands/attachments.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "server.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "system/base64.h"
#include "system/helpers.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using command_table::Answer;
using command_table::quoted;
using nlohmann::json;

const std::regex kPastedName(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.(txt|png|jpg|webp|gif)");

class ClipboardCommands : public CommandGroupTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(serve(register_attachment_commands)); }
    // The attachment answered, with its file checked: in `pasted`, a fresh UUID name.
    json saved(const Answer& a) {
        EXPECT_TRUE(a.resolved) << a.json;
        if (!a.resolved) return {};
        const json attachment = json::parse(a.json);
        const fs::path file = attachment["path"].get<std::string>();
        EXPECT_EQ(file.parent_path(), server_->pasted_dir);
        EXPECT_TRUE(std::regex_match(file.filename().string(), kPastedName)) << file;
        return attachment;
    }
};

TEST_F(ClipboardCommands, PastedImagesKeepTheirBytesUnderTheTypesExtensionAndAnswerTheGivenName) {
    const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    const std::string data = ms::system::base64(bytes);
    const struct {
        std::string mime;
        json name;
        std::string extension;
        std::string answered;
    } rows[] = {
        {"image/png", "  C:\\shots\\cat.gif \t", "png", "cat.gif"}, {"image/png", "a/b/", "png", "b"},
        {"image/jpeg", "folder\\..", "jpg", "Pasted image.jpg"},    {"image/webp", "   ", "webp", "Pasted image.webp"},
        {"image/gif", nullptr, "gif", "Pasted image.gif"},          {"image/png", "C:", "png", "Pasted image.png"},
    };
    for (const auto& row : rows) {
        const json attachment =
            saved(at_once("save_pasted_image", {{"mimeType", row.mime}, {"data", data}, {"name", row.name}}));
        EXPECT_EQ(attachment["kind"], "image") << row.name;
        EXPECT_EQ(attachment["name"], row.answered) << row.name;
        const fs::path file = attachment["path"].get<std::string>();
        EXPECT_EQ(file.extension(), "." + row.extension);
        EXPECT_EQ(morvellan_test::read_file(file), bytes);
    }
    const json no_name = saved(at_once("save_pasted_image", {{"mimeType", "image/png"}, {"data", data}}));
    EXPECT_EQ(no_name["name"], "Pasted image.png");
}

TEST_F(ClipboardCommands, RefusedTypesAndBadBase64WriteNothing) {
    const struct {
        std::string mime;
        std::string data;
        std::string error;
    } rows[] = {
        {"image/jpg", "QQ==", "Can't attach a image/jpg image"},
        {"IMAGE/PNG", "QQ==", "Can't attach a IMAGE/PNG image"},
        {"", "QQ==", "Can't attach a  image"},
        {"image/bmp", "", "Can't attach a image/bmp image"},
        {"image/jpg", "QUJDR", "Pasted image is not valid base64: Invalid input length: 5"},
        {"image/png", "QQ", "Pasted image is not valid base64: Invalid padding"},
        {"image/png", "QR==", "Pasted image is not valid base64: Invalid last symbol 82, offset 1."},
        {"image/png", "QQ==\n", "Pasted image is not valid base64: Invalid symbol 10, offset 4."},
        {"image/png", "data:image/png;base64,QQ==", "Pasted image is not valid base64: Invalid symbol 58, offset 4."},
    };
    for (const auto& row : rows) {
        const Answer a = at_once("save_pasted_image", {{"mimeType", row.mime}, {"data", row.data}, {"name", "x.png"}});
        EXPECT_FALSE(a.resolved) << row.mime << " " << row.data;
        EXPECT_EQ(a.json, quoted(row.error)) << row.mime << " " << row.data;
    }
    EXPECT_FALSE(fs::exists(server_->pasted_dir));
}

TEST_F(ClipboardCommands, PastedTextIsWrittenAsGivenAndConcurrentSavesMakeDistinctFiles) {
    const json empty = saved(at_once("save_pasted_text", {{"text", ""}}));
    EXPECT_EQ(empty["kind"], "file");
    EXPECT_EQ(empty["name"], "Pasted text.txt");
    EXPECT_EQ(morvellan_test::read_file(empty["path"].get<std::string>()), "");

    constexpr int kSaves = 20;
    std::vector<std::thread> savers;
    std::vector<json> answers(kSaves);
    for (int i = 0; i < kSaves; ++i)
        savers.emplace_back([&, i] {
            answers[i] = saved(at_once("save_pasted_text", {{"text", "text " + std::to_string(i)}}));
        });
    for (auto& t : savers) t.join();
    std::set<std::string> paths;
    for (int i = 0; i < kSaves; ++i) {
        paths.insert(answers[i]["path"].get<std::string>());
        EXPECT_EQ(morvellan_test::read_file(answers[i]["path"].get<std::string>()), "text " + std::to_string(i));
    }
    EXPECT_EQ(paths.size(), std::size_t{kSaves});
    EXPECT_EQ(std::distance(fs::directory_iterator(server_->pasted_dir), fs::directory_iterator()), kSaves + 1);
}

// A folder where the pasted folder belongs is the system's text alone.
TEST_F(ClipboardCommands, AFileInPlaceOfThePastedFolderIsTheSystemsText) {
    fs::create_directories(server_->pasted_dir.parent_path());
    morvellan_test::write_file(server_->pasted_dir, "in the way");
    EXPECT_EQ(at_once("save_pasted_text", {{"text", "x"}}).json, quoted("Not a directory (os error 20)"));
}

TEST_F(ClipboardCommands, WithoutAClipboardTheReadsAnswerNothingAndCopyingIsRefused) {
    EXPECT_EQ(awaited("paste_clipboard_image", json::object()).json, "null");
    EXPECT_EQ(awaited("clipboard_files", {{"unrelated", 1}}).json, "[]");
    EXPECT_EQ(awaited("clipboard_editor_data", json::object()).json, "null");
    const Answer copied = awaited("copy_text", {{"text", "hello"}});
    EXPECT_FALSE(copied.resolved);
    EXPECT_EQ(copied.json, quoted("Could not copy"));
}

// A reader that hands over pixels that do not make a picture gives null; real pixels a PNG.
TEST_F(ClipboardCommands, ClipboardPixelsArePackedAsAPngOrNothing) {
    auto reader = std::make_shared<clipboard::Reader>();
    clipboard::Image image{2, 1, {255, 0, 0, 255, 0, 0, 255, 128}};
    reader->image = [&] { return std::optional<clipboard::Image>(image); };
    state_->manage(reader);
    const json attachment = saved(awaited("paste_clipboard_image", json::object()));
    EXPECT_EQ(attachment["name"], "Pasted image.png");
    EXPECT_EQ(morvellan_test::read_file(attachment["path"].get<std::string>()).substr(0, 8), "\x89PNG\r\n\x1a\n");
    image.rgba.pop_back();
    EXPECT_EQ(awaited("paste_clipboard_image", json::object()).json, "null");
}

}  // namespace
}  // namespace morvellan::commands
