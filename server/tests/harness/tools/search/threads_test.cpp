#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/tools/search.h"
#include "logging/thread.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::harness::tools::search {
namespace {

namespace stdfs = std::filesystem;

// The three tools on eight threads over one tree give what they give alone (run under
// ThreadSanitizer too: the tools share nothing).
TEST(SearchToolsThreads, EightThreadsOverOneTree) {
    const stdfs::path root = morvellan_test::test_dir() / "project";
    stdfs::create_directories(root / ".git");
    morvellan_test::write_file(root / ".gitignore", "build/\n");
    for (int d = 0; d < 10; ++d) {
        for (int f = 0; f < 20; ++f) {
            const std::string name = "src/d" + std::to_string(d) + "/f" + std::to_string(f) + ".cc";
            morvellan_test::write_file(root / name,
                                       "int f" + std::to_string(f) + "() { return " + std::to_string(d) + "; }\n");
        }
        morvellan_test::write_file(root / ("build/o" + std::to_string(d) + ".cc"), "int f1() {}\n");
    }
    const auto run = [&](int which) -> std::string {
        switch (which % 3) {
            case 0: return list_dir(root / "src", root).value();
            case 1: return glob("**/*.cc", root, root).value();
            default: return grep("f1\\d?\\(\\)", root, std::string("*.cc"), false, root).value();
        }
    };
    const std::vector<std::string> alone = {run(0), run(1), run(2)};
    ASSERT_NE(alone[2], "No matches");
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(logging::spawn_joinable("search-" + std::to_string(t), "test", [&, t] {
            for (int round = 0; round < kRounds; ++round) results[t].push_back(run(t + round));
        }));
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), std::size_t(kRounds));
        for (int round = 0; round < kRounds; ++round) EXPECT_EQ(results[t][round], alone[(t + round) % 3]);
    }
}

}  // namespace
}  // namespace morvellan_server::harness::tools::search
