#include "types/project.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/codec.h"
#include "support/record_cases.h"
#include "support/test_dir.h"
#include "types/file_media.h"

namespace fs = std::filesystem;
namespace json = morvellan_server::json;
using namespace morvellan_server::types;

namespace {

using morvellan_test::from_text;

TEST(ProjectRecords, ReadAndWrite) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"1","name":"n","path":"/p"})", R"(ok {"id":"1","name":"n","path":"/p"})"},
        {R"({"path":"/p","extra":{"a":[]},"name":"n","id":"1"})", R"(ok {"id":"1","name":"n","path":"/p"})"},
        {R"(["1","n","/p"])", R"(ok {"id":"1","name":"n","path":"/p"})"},
        {R"(["1","n"])", "err invalid length 2, expected struct Project with 3 elements at line 1 column 9"},
        {R"(["1","n","/p","x"])", "err trailing characters at line 1 column 15"},
        {R"({"id":"1","name":null,"path":"/p"})", "err invalid type: null, expected a string at line 1 column 21"},
        {R"({"id":"1","path":"/p"})", "err missing field `name` at line 1 column 22"},
        {R"({"id":"1","id":"2"})", "err duplicate field `id` at line 1 column 14"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(from_text<Project>(in), out) << in;
    EXPECT_EQ(json::from_value<Project>(*json::parse(R"(["1","n","/p","x"])")).error(),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(json::write_text(json::to_value(Project{"1", "n", "/p"})), R"({"id":"1","name":"n","path":"/p"})");

    EXPECT_EQ(json::to_text(std::vector<Folder>{}), "[]");
    EXPECT_EQ(json::to_text(Folder{"f", "p", "Work"}), R"({"id":"f","projectId":"p","name":"Work"})");
    EXPECT_EQ(json::to_text(FileMedia{"a.png", "/p/a.png", 7, MediaKind::Image}),
              R"({"path":"a.png","absolute":"/p/a.png","size":7,"kind":"image"})");
}

TEST(ProjectRecords, MediaKindByExtension) {
    const std::tuple<const char*, std::uint64_t, MediaKind> cases[] = {
        {"Cargo.lock", 5, MediaKind::Text},
        {"src/MAIN.RS", 5, MediaKind::Text},
        {"a/b.PNG", 1 << 20, MediaKind::Image},
        {"b.png", kImagePreviewLimit, MediaKind::Image},
        {"b.png", kImagePreviewLimit + 1, MediaKind::Other},
        {"README.md", 5, MediaKind::Other},
        {".bashrc", 5, MediaKind::Other},
        {".eslintrc.json", 5, MediaKind::Text},
        {"Makefile", 5, MediaKind::Other},
        {"a.", 5, MediaKind::Other},
        {"dir.png/file", 5, MediaKind::Other},
        {"x.tar.gz", 5, MediaKind::Other},
    };
    for (const auto& [path, size, kind] : cases) EXPECT_EQ(media_kind(path, size), kind) << path << " " << size;
}

void write_file(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(bytes, 'x');
}

TEST(ProjectRecords, FileMediaOnATree) {
    const fs::path base = morvellan_test::test_dir();
    const fs::path root = base / "project";
    write_file(root / "Cargo.lock", 10);
    write_file(root / "src" / "MAIN.RS", 3);
    write_file(root / "pic.PNG", 1 << 20);
    write_file(root / "notes.md", 4);
    write_file(root / ".git" / "x", 4);
    write_file(base / "outside" / "secret.png", 9);
    // A large picture that takes no room on disk.
    write_file(root / "big.png", 0);
    fs::resize_file(root / "big.png", 30u << 20);
    fs::create_symlink("../outside/secret.png", root / "out.png");
    fs::create_symlink("Cargo.lock", root / "in.lock");
    fs::create_symlink("src", root / "srclink");
    fs::create_symlink("project", base / "alias");
    const std::string outside = (base / "outside" / "secret.png").string();

    const std::tuple<const char*, std::uint64_t, MediaKind> cases[] = {
        {"Cargo.lock", 10, MediaKind::Text},
        {"src/MAIN.RS", 3, MediaKind::Text},
        {"src//./MAIN.RS", 3, MediaKind::Text},
        {"pic.PNG", 1 << 20, MediaKind::Image},
        {"big.png", 30u << 20, MediaKind::Other},
        {"notes.md", 4, MediaKind::Other},
        {"in.lock", 10, MediaKind::Text},
        {"out.png", 0, MediaKind::Other},
        {"../outside/secret.png", 0, MediaKind::Other},
        {"src/../Cargo.lock", 0, MediaKind::Other},
        {"./Cargo.lock", 0, MediaKind::Other},
        {".git/x", 0, MediaKind::Other},
        {"src/.git/config.json", 0, MediaKind::Other},
        {"missing.png", 0, MediaKind::Image},
        {"src", 0, MediaKind::Other},
        {"srclink", 0, MediaKind::Other},
        {outside.c_str(), 0, MediaKind::Other},
    };
    for (const auto& [path, size, kind] : cases) {
        const FileMedia m = file_media(root, path);
        EXPECT_EQ(m.path, path);
        EXPECT_EQ(m.absolute, (root / path).string()) << path;
        EXPECT_EQ(m.size, size) << path;
        EXPECT_EQ(m.kind, kind) << path;
    }

    // The project reached through a link of its own still contains its files.
    EXPECT_EQ(file_media(base / "alias", "Cargo.lock").size, 10u);

    std::vector<std::string> many;
    for (int i = 0; i < 60; ++i) many.push_back("f" + std::to_string(i) + ".png");
    const auto entries = file_media(root, many);
    ASSERT_EQ(entries.size(), kFileMediaLimit);
    EXPECT_EQ(entries.back().path, "f49.png");
}

}  // namespace
