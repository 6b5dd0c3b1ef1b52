#include "commands/attachments.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "command_table/path_text.h"
#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "commands/support/new_file.h"
#include "json/codec.h"
#include "system/base64.h"
#include "system/fs/attachment.h"
#include "system/png.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan::commands {

namespace fs = std::filesystem;
using ms::types::Attachment;

namespace attachments {

namespace {

struct ImageType {
    std::string_view mime;
    std::string_view extension;
};
constexpr std::array<ImageType, 4> kImageTypes = {{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
    {"image/gif", "gif"},
}};

// The last component of a name read as a Windows path (either slash separates, a trailing one
// and "." steps do not count, a drive prefix is no name); none for "..", or when nothing is left.
std::optional<std::string_view> last_component(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

// The attachment of a file just written, named as the caller says.
ms::Result<Attachment> describe(const fs::path& written, std::string name) {
    Attachment attachment = MV_TRY(ms::system::fs::attachment_for_path(ms::utf8::lossy(written.native())));
    attachment.name = std::move(name);
    return attachment;
}

ms::Result<Attachment> save_pasted_text(const fs::path& pasted, std::string_view text) {
    MV_TRY(support::make_folder(pasted));
    const fs::path file = support::new_file_name(pasted, "txt");
    MV_TRY(support::write_new_file(file, text));
    return describe(file, "Pasted text.txt");
}

}  // namespace

ms::Result<Attachment> save_image_attachment(const fs::path& pasted, std::string_view mime_type, std::string_view bytes,
                                             const std::optional<std::string>& name) {
    const ImageType* type = nullptr;
    for (const ImageType& t : kImageTypes)
        if (t.mime == mime_type) type = &t;
    if (type == nullptr) return ms::fail("Can't attach a " + std::string(mime_type) + " image");
    MV_TRY(support::make_folder(pasted));
    const fs::path file = support::new_file_name(pasted, type->extension);
    MV_TRY(support::write_new_file(file, bytes));
    std::optional<std::string_view> given;
    if (name) given = last_component(ms::utf8::trim_space(*name));
    return describe(file, given ? std::string(*given) : "Pasted image." + std::string(type->extension));
}

ms::Result<Attachment> save_pasted_image_data(const fs::path& pasted, std::string_view mime_type, std::string_view data,
                                              const std::optional<std::string>& name) {
    const std::string bytes = MV_TRY_WITH(ms::system::decode_base64(data), [](ms::Error e) {
        return ms::fail("Pasted image is not valid base64: " + e.message);
    });
    return save_image_attachment(pasted, mime_type, bytes, name);
}

std::optional<ms::Result<Attachment>> save_clipboard_image(const fs::path& pasted, const clipboard::Image& image) {
    if (image.rgba.size() < std::uint64_t{image.width} * image.height * 4) return std::nullopt;
    const std::span<const std::uint8_t> pixels(image.rgba.data(), std::size_t{image.width} * image.height * 4);
    auto png = ms::system::encode_png(image.width, image.height, pixels);
    if (!png) return std::nullopt;
    return save_image_attachment(pasted, "image/png", *png, std::nullopt);
}

}  // namespace attachments

namespace {

auto server() { return state<ms::Server>("server"); }

std::optional<clipboard::Image> clipboard_image(const command_table::AppHandle& app) {
    const std::shared_ptr<clipboard::Reader> reader = app.state().get<clipboard::Reader>();
    if (!reader || !reader->image) return std::nullopt;
    return reader->image();
}

ms::Result<std::optional<Attachment>> paste_clipboard_image(const command_table::AppHandle& app, ServerRef s) {
    return support::run_blocking([&]() -> ms::Result<std::optional<Attachment>> {
        const std::optional<clipboard::Image> image = clipboard_image(app);
        if (!image) return std::optional<Attachment>();
        auto saved = attachments::save_clipboard_image(s->pasted_dir, *image);
        if (!saved) return std::optional<Attachment>();
        return std::optional<Attachment>(MV_TRY(std::move(*saved)));
    });
}

ms::Result<std::vector<std::string>> clipboard_files(const command_table::AppHandle& app) {
    return support::run_blocking([&] {
        std::vector<std::string> texts;
        const std::shared_ptr<clipboard::Reader> reader = app.state().get<clipboard::Reader>();
        if (!reader || !reader->files) return texts;
        for (const fs::path& file : reader->files()) texts.push_back(ms::utf8::lossy(file.native()));
        return texts;
    });
}

// Copying is not offered: the text is dropped and the call refused, the clipboard untouched.
ms::Status copy_text(Text text) {
    return support::run_blocking([dropped = std::move(text)]() -> ms::Status {
        (void)dropped;
        return ms::fail("Could not copy");
    });
}

}  // namespace

ms::Status register_attachment_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("save_pasted_text", handler(server(), arg<Text>("text"), [](ServerRef s, const Text& text) {
                              return attachments::save_pasted_text(s->pasted_dir, text);
                          })));
    MV_TRY(table.set_body("save_pasted_image",
                          handler(server(), arg<Text>("mimeType"), arg<Text>("data"), arg<OptionalText>("name"),
                                  [](ServerRef s, const Text& mime, const Text& data, const OptionalText& name) {
                                      return attachments::save_pasted_image_data(s->pasted_dir, mime, data, name);
                                  })));
    MV_TRY(table.set_body("paste_clipboard_image", handler(command_table::app(), server(), paste_clipboard_image)));
    MV_TRY(table.set_body("clipboard_files", handler(command_table::app(), clipboard_files)));
    MV_TRY(table.set_body("copy_text", handler(arg<Text>("text"), copy_text)));
    MV_TRY(table.set_body("clipboard_editor_data", handler([] { return std::optional<std::string>(); })));
    // No state: the page asks before the server is registered.
    return table.set_body("attachment_for_path",
                          handler(arg<command_table::PathText>("path"), [](const command_table::PathText& path) {
                              return ms::system::fs::attachment_for_path(path.text);
                          }));
}

}  // namespace morvellan::commands
