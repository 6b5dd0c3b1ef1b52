#include "checks/ops.h"

#include <array>
#include <system_error>

#include "json/value.h"
#include "system/fs/read_file.h"
#include "system/host/path.h"
#include "system/lines.h"
#include "utf8/space.h"

namespace morvellan_server::checks::ops {
namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool on_path(std::string_view program) { return system::host::find_on_path(program).has_value(); }

std::optional<std::string> read_small(const fs::path& path) {
    return system::fs::read_regular_file(path, kMaxReadBytes, system::fs::Links::Follow);
}

std::string_view package_manager(const fs::path& root) {
    struct Lock {
        std::string_view file;
        std::string_view program;
    };
    static constexpr std::array<Lock, 4> kLocks{{
        {"pnpm-lock.yaml", "pnpm"},
        {"yarn.lock", "yarn"},
        {"bun.lockb", "bun"},
        {"bun.lock", "bun"},
    }};
    for (const auto& lock : kLocks)
        if (is_file(root / lock.file) && on_path(lock.program)) return lock.program;
    return "npm";
}

std::optional<std::string> node_command(const fs::path& root) {
    auto text = read_small(root / "package.json");
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    auto scripts = value->find("scripts");
    if (scripts == value->end() || !scripts->is_object()) return std::nullopt;
    for (std::string_view name : {"check", "test"}) {
        auto script = scripts->find(std::string(name));
        if (script == scripts->end() || !script->is_string()) continue;
        if (utf8::trim_space(script->get_ref<const std::string&>()).empty()) continue;
        const std::string_view manager = package_manager(root);
        if (manager == "npm" && name == "test") return "npm test";
        return std::string(manager) + " run " + std::string(name);
    }
    return std::nullopt;
}

bool is_python_project(const fs::path& root) {
    for (std::string_view name : {"pyproject.toml", "setup.cfg", "pytest.ini", "tox.ini", "setup.py"})
        if (is_file(root / name)) return true;
    return is_folder(root / "tests");
}

bool makefile_has(std::string_view text, std::string_view target) {
    for (std::string_view line : system::Lines(text, system::CarriageReturn::BeforeFeed))
        if (makefile_line_names(line, target)) return true;
    return false;
}

std::optional<std::string> make_command(const fs::path& root) {
    auto text = read_small(root / "Makefile");
    if (!text) return std::nullopt;
    for (std::string_view target : {"check", "test"})
        if (makefile_has(*text, target)) return "make " + std::string(target);
    return std::nullopt;
}

}  // namespace

bool makefile_line_names(std::string_view line, std::string_view target) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (utf8::trim_space(line.substr(0, colon)) != target) return false;
    return colon + 1 == line.size() || line[colon + 1] != '=';
}

std::optional<std::string> detect_check_command(const fs::path& root) {
    if (auto command = node_command(root)) return command;
    if (is_file(root / "Cargo.toml")) return "cargo test";
    if (is_python_project(root)) return on_path("python") ? "python -m pytest -q" : "python3 -m pytest -q";
    if (is_file(root / "go.mod")) return "go test ./...";
    if (auto command = make_command(root)) return command;
    if (is_file(root / "mix.exs")) return "mix test";
    return std::nullopt;
}

}  // namespace morvellan_server::checks::ops
