#include "secrets/secret_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::secrets {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using types::SecretStatus;

mode_t mode_of(const stdfs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::set<std::string> entries(const stdfs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(SaveSecretFile, TheFirstSaveMakesTheOwnerOnlyFolderAndKeepsTheTextExactly) {
    const stdfs::path data = test_dir() / "share" / "morvellan";
    auto first = save_secret_file(data, "hunter2 \n");
    MV_ASSERT_OK(first);
    auto second = save_secret_file(data, "s3cret");
    MV_ASSERT_OK(second);

    const stdfs::path folder = data / "secrets";
    EXPECT_EQ(first->parent_path(), folder);
    EXPECT_THAT(first->filename().string(),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_NE(*first, *second);
    EXPECT_EQ(read_file(*first), "hunter2 \n");
    EXPECT_EQ(read_file(*second), "s3cret");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(*first), 0600u);
    // No partial file stays behind.
    EXPECT_EQ(entries(folder), (std::set<std::string>{first->filename().string(), second->filename().string()}));
}

TEST(SaveSecretFile, AnOpenFolderIsClosedToOthersFirst) {
    const stdfs::path folder = test_dir() / "secrets";
    stdfs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    MV_ASSERT_OK(save_secret_file(test_dir(), "x"));
    EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(SaveSecretFile, FailuresAreOneSentenceAndLeaveNothing) {
    write_file(test_dir() / "file", "");
    auto under_file = save_secret_file(test_dir() / "file", "x");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), "Could not save the secret: Not a directory (os error 20)");

    // A link where the folder should be is not followed.
    stdfs::create_directories(test_dir() / "elsewhere");
    stdfs::create_directories(test_dir() / "data");
    stdfs::create_directory_symlink(test_dir() / "elsewhere", test_dir() / "data" / "secrets");
    auto through_link = save_secret_file(test_dir() / "data", "x");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Could not save the secret: Not a directory (os error 20)");
    EXPECT_TRUE(stdfs::is_empty(test_dir() / "elsewhere"));
}

TEST(ToolResult, Table) {
    const std::string saved_note =
        "Read the file inside the command that needs it and never print it. It is deleted after 24 hours.";
    const std::string none_note = "No secret was saved. Ask again if it is still needed.";
    EXPECT_EQ(tool_result(SecretStatus::Saved, stdfs::path("/d/secrets/x")),
              R"({"file":"/d/secrets/x","note":")" + saved_note + R"(","status":"saved"})");
    EXPECT_EQ(tool_result(SecretStatus::Saved, stdfs::path(R"(/d/a\b "q")")),
              R"({"file":"/d/a\\b \"q\"","note":")" + saved_note + R"(","status":"saved"})");
    EXPECT_EQ(tool_result(SecretStatus::Saved, std::nullopt), R"({"note":")" + none_note + R"(","status":"saved"})");
    EXPECT_EQ(tool_result(SecretStatus::Declined, stdfs::path("/ignored")),
              R"({"note":")" + none_note + R"(","status":"declined"})");
    EXPECT_EQ(tool_result(SecretStatus::TimedOut, std::nullopt),
              R"({"note":")" + none_note + R"(","status":"timedOut"})");
    EXPECT_EQ(tool_result(SecretStatus::Cancelled, std::nullopt),
              R"({"note":")" + none_note + R"(","status":"cancelled"})");
    // A path that is not UTF-8 still gives valid JSON text.
    EXPECT_EQ(tool_result(SecretStatus::Saved, stdfs::path("/d/\xff")), R"({"file":"/d/)"
                                                                        "\xef\xbf\xbd"
                                                                        R"(","note":")" +
                                                                            saved_note + R"(","status":"saved"})");
}

}  // namespace
}  // namespace morvellan_server::secrets
