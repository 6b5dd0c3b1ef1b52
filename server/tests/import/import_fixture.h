// What the import tests share: imports.log read back from where the test began, and files written
// with their folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "logging/files/sink.h"
#include "logging/level.h"
#include "support/test_dir.h"

namespace morvellan_test {

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& sink = morvellan_server::logging::files::imports_sink();
        // One folder for the process: the sink starts once and outlives each test's own folder.
        static const std::filesystem::path folder = [] {
            std::string pattern = (std::filesystem::temp_directory_path() / "morvellan-imports-XXXXXX").string();
            return std::filesystem::path(::mkdtemp(pattern.data()) ? pattern : std::string("/tmp"));
        }();
        log_file_ = folder / "imports.log";
        ASSERT_TRUE(sink.start(folder));
        sink.set_level(morvellan_server::logging::LogLevel::Info);
        sink.flush();
        std::error_code error;
        offset_ = std::filesystem::file_size(log_file_, error);
        if (error) offset_ = 0;
    }

    // The lines written since the test began, each without its time and level.
    std::string imports_log() {
        auto& sink = morvellan_server::logging::files::imports_sink();
        sink.set_level(morvellan_server::logging::LogLevel::Info);
        sink.flush();
        std::ifstream in(log_file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void write(const std::filesystem::path& path, std::string_view text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::filesystem::path home() { return std::filesystem::path(std::getenv("HOME")); }

private:
    std::filesystem::path log_file_;
    std::uintmax_t offset_ = 0;
};

}  // namespace morvellan_test
