// The current test's private folder (made fresh for each test, removed after it).
#pragma once
#include <cstdlib>
#include <filesystem>

namespace morvellan_test {

inline std::filesystem::path test_dir() {
    const char* dir = std::getenv("MORVELLAN_TEST_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path();
}

}  // namespace morvellan_test
