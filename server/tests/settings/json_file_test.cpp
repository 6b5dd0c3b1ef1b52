#include "settings/json_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::settings {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Providers = std::vector<std::string>;

TEST(ReadJsonFile, ReadsTheValue) {
    const stdfs::path path = test_dir() / "providers.json";
    write_file(path, R"(["a","b"])");
    EXPECT_EQ(read_json_file<Providers>(path), (Providers{"a", "b"}));
    write_file(path, R"({"k":"v"})");
    using Server = std::optional<std::map<std::string, std::string>>;
    EXPECT_EQ(read_json_file<Server>(path), (Server{{{"k", "v"}}}));
    EXPECT_FALSE(stdfs::exists(test_dir() / "providers.json.bad"));
}

TEST(ReadJsonFile, ACutOffFileGivesTheDefaultAndABadCopyEachTime) {
    morvellan_test::LogCapture log;
    const stdfs::path path = test_dir() / "providers.json";
    const stdfs::path bad = test_dir() / "providers.json.bad";
    for (const std::string text : {R"(["a","b)", R"(["c",)"}) {
        write_file(path, text);
        log.take();
        EXPECT_THAT(read_json_file<Providers>(path), IsEmpty());
        const std::string logged = log.take();
        EXPECT_THAT(logged, HasSubstr(path.string() + " is not valid JSON ("));
        EXPECT_THAT(logged, EndsWith("); a copy was kept beside it as .bad\n"));
        EXPECT_THAT(logged, HasSubstr("morvellan_server::settings"));
        EXPECT_EQ(read_file(bad), text);
        EXPECT_EQ(read_file(path), text);
    }
}

TEST(ReadJsonFile, AWrongShapeIsUnparsableToo) {
    morvellan_test::LogCapture log;
    const stdfs::path path = test_dir() / "providers.json";
    write_file(path, R"({"not":"a list"})");
    log.take();
    EXPECT_THAT(read_json_file<Providers>(path), IsEmpty());
    EXPECT_THAT(log.take(), HasSubstr("is not valid JSON (invalid type"));
    EXPECT_TRUE(stdfs::exists(test_dir() / "providers.json.bad"));
}

TEST(ReadJsonFile, AMissingOrNonUtf8FileGivesTheDefaultQuietly) {
    morvellan_test::LogCapture log;
    const stdfs::path path = test_dir() / "providers.json";
    for (const bool present : {false, true}) {
        if (present) write_file(path, "[\"\xff\xfe\"]");
        log.take();
        EXPECT_THAT(read_json_file<Providers>(path), IsEmpty());
        EXPECT_EQ(log.take(), "");
        EXPECT_FALSE(stdfs::exists(test_dir() / "providers.json.bad"));
    }
    // A folder where the file should be cannot be read either.
    stdfs::create_directory(test_dir() / "folder.json");
    EXPECT_EQ(read_json_file<std::optional<Providers>>(test_dir() / "folder.json"), std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::settings
