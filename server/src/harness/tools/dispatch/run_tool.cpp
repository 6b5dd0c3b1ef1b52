// Picking the tool by its name, reading its arguments in order and calling it.
#include <utility>

#include "folders.h"
#include "harness/tools/computer.h"
#include "harness/tools/dispatch.h"
#include "harness/tools/dispatch/internal/arguments.h"
#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/web.h"

namespace morvellan_server::harness::tools::dispatch {
namespace {

using internal::count_or;
using internal::flag;
using internal::path_or_folder;
using internal::texts;
using internal::whole_number;
using std::filesystem::path;

Result<std::int32_t> required_number(const json::Value& arguments, std::string_view name) {
    if (const auto value = whole_number(arguments, name)) return *value;
    return fail(std::string(name) + " is required");
}

Result<std::string> perform_and_describe(const computer::Action& action) {
    MV_TRY(computer::perform(action));
    return computer::describe_action(action);
}

Result<std::string> screenshot() {
    const auto folder = screenshots_folder();
    if (!folder) return fail("There is no cache folder to write the screenshot in");
    const path written = MV_TRY(computer::screenshot_to_file(*folder));
    return "Screenshot written to " + written.string() + ". Read it with read_file to see the screen.";
}

}  // namespace

std::optional<path> screenshots_folder() {
    const path cache = folders_are_set() ? folders().cache : default_folders().cache;
    if (cache.empty() || !cache.is_absolute()) return std::nullopt;
    return cache / "screenshots";
}

Result<std::string> run_tool(std::string_view name, const json::Value& arguments, const path& working_folder) {
    const json::Value& a = arguments;
    if (name == "glob") {
        const std::string pattern = MV_TRY(required_text(a, "pattern"));
        return search::glob(pattern, path_or_folder(a, working_folder), working_folder);
    }
    if (name == "grep") {
        const std::string pattern = MV_TRY(required_text(a, "pattern"));
        const path base = path_or_folder(a, working_folder);
        auto filter = required_text(a, "glob");
        const std::optional<std::string> glob = filter ? std::optional(std::move(filter).value()) : std::nullopt;
        return search::grep(pattern, base, glob, flag(a, "case_insensitive"), working_folder);
    }
    if (name == "list_dir") return search::list_dir(path_or_folder(a, working_folder), working_folder);
    if (name == "read_file") {
        const path file = MV_TRY(path_arg(a, working_folder));
        std::uint64_t offset = count_or(a, "offset", 1);
        if (offset == 0) offset = 1;
        return files::read_file(file, offset, count_or(a, "limit", files::kDefaultLimit));
    }
    if (name == "edit_file") {
        const path file = MV_TRY(path_arg(a, working_folder));
        const std::string old_string = MV_TRY(required_text(a, "old_string"));
        const std::string new_string = MV_TRY(required_text(a, "new_string"));
        return files::edit_file(file, old_string, new_string, flag(a, "replace_all"), working_folder);
    }
    if (name == "write_file") {
        const path file = MV_TRY(path_arg(a, working_folder));
        const std::string content = MV_TRY(required_text(a, "content"));
        return files::write_file(file, content, working_folder);
    }
    if (name == "fetch_url") {
        const std::string url = MV_TRY(required_text(a, "url"));
        return web::fetch_url(url);
    }
    if (name == "computer_screenshot") return screenshot();
    if (name == "computer_move") {
        const std::int32_t x = MV_TRY(required_number(a, "x"));
        const std::int32_t y = MV_TRY(required_number(a, "y"));
        MV_TRY(computer::perform(computer::Move{x, y}));
        return std::string("Moved the pointer");
    }
    if (name == "computer_click") {
        computer::Click click;
        click.x = MV_TRY(required_number(a, "x"));
        click.y = MV_TRY(required_number(a, "y"));
        if (auto button = required_text(a, "button")) click.button = std::move(button).value();
        click.doubleClick = flag(a, "double");
        return perform_and_describe(click);
    }
    if (name == "computer_type") {
        std::string text = MV_TRY(required_text(a, "text"));
        return perform_and_describe(computer::Type{std::move(text)});
    }
    if (name == "computer_key") {
        std::string key = MV_TRY(required_text(a, "key"));
        return perform_and_describe(computer::Key{std::move(key), texts(a, "modifiers")});
    }
    if (name == "computer_scroll") {
        const std::int32_t amount = MV_TRY(required_number(a, "amount"));
        return perform_and_describe(computer::Scroll{amount, flag(a, "horizontal")});
    }
    return fail(no_such_tool(name));
}

std::string no_such_tool(std::string_view name) { return "There is no tool named " + std::string(name); }

}  // namespace morvellan_server::harness::tools::dispatch
