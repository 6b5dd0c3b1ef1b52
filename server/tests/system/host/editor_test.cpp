#include "system/host/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/path.h"

namespace morvellan_server::system::host {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using morvellan_test::write_script;

class OpenInEditor : public ::testing::Test {
protected:
    void SetUp() override {
        // The process's own environment, not the user's login shell's.
        ::setenv("MORVELLAN_LOGIN_ENV", "1", 1);
        ::unsetenv("XDG_ACTIVATION_TOKEN");
        stdfs::create_directories(bin_);
    }

    // A stand-in that records its name, its arguments and the activation token.
    void install(const stdfs::path& path) {
        const stdfs::path record = test_dir() / "called";
        write_script(path,
                     "{ printf '%s\\n' \"$(basename \"$0\")\" \"$#\" \"$@\" \"${XDG_ACTIVATION_TOKEN-unset}\"; } > '" +
                         record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() + "'\n");
    }

    // What the started stand-in recorded, once it has.
    std::string recorded() {
        const stdfs::path record = test_dir() / "called";
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!stdfs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return read_file(record);
    }

    EditorSearch search() const {
        EditorSearch search;
        search.find_program = [bin = bin_](std::string_view name) { return find_on_path(name, bin.string()); };
        search.programs_folders = {programs_};
        return search;
    }

    stdfs::path bin_ = test_dir() / "bin";
    stdfs::path programs_ = test_dir() / "home" / ".local";
};

TEST_F(OpenInEditor, TheFirstEditorOnThePathGetsTheFileAndTheToken) {
    install(bin_ / "code");
    install(bin_ / "xdg-open");
    MV_ASSERT_OK(open_in_editor("/proj", "src/main.rs", "token-1", search()));
    EXPECT_EQ(recorded(), "code\n1\n/proj/src/main.rs\ntoken-1\n");
}

TEST_F(OpenInEditor, IdeaWinsAndWithoutATokenTheVariableIsLeftAlone) {
    install(bin_ / "code");
    install(bin_ / "idea");
    ::setenv("XDG_ACTIVATION_TOKEN", "inherited", 1);
    MV_ASSERT_OK(open_in_editor("/proj", "/abs/notes.md", std::nullopt, search()));
    EXPECT_EQ(recorded(), "idea\n1\n/abs/notes.md\ninherited\n");
}

TEST_F(OpenInEditor, OffThePathTheInstallLocationsAreTriedAndOnlyFilesThatStartCount) {
    // A folder named like an install location is no editor, nor is a file that cannot start.
    stdfs::create_directories(programs_ / "share/code/bin/code");
    write_file(programs_ / "share/JetBrains/Toolbox/scripts/idea", "not a program");
    install(programs_ / "zed.app/bin/zed");
    install(bin_ / "xdg-open");
    MV_ASSERT_OK(open_in_editor("/proj", "a file.txt", std::nullopt, search()));
    EXPECT_EQ(recorded(), "zed\n1\n/proj/a file.txt\nunset\n");
}

TEST_F(OpenInEditor, TheFileManagerIsTheLastResort) {
    install(bin_ / "xdg-open");
    MV_ASSERT_OK(open_in_editor("/proj", "x", std::nullopt, search()));
    EXPECT_EQ(recorded(), "xdg-open\n1\n/proj/x\nunset\n");
}

TEST_F(OpenInEditor, WithNothingToStartTheErrorNamesEveryCandidate) {
    write_file(bin_ / "xdg-open", "not executable");
    const Status opened = open_in_editor("/proj", "x", std::nullopt, search());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "No editor found (tried idea, code, code-insiders, cursor, zed, xdg-open)");
}

TEST(DefaultProgramsFolders, HomeLocalThenUsr) {
    ::setenv("HOME", "/home/ana", 1);
    EXPECT_EQ(default_programs_folders(), (std::vector<stdfs::path>{"/home/ana/.local", "/usr"}));
    ::unsetenv("HOME");
    EXPECT_EQ(default_programs_folders(), (std::vector<stdfs::path>{"/usr"}));
}

}  // namespace
}  // namespace morvellan_server::system::host
