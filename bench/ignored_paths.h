// 100,000 changed paths under a git repository whose .gitignore holds 200 patterns (some kept
// again with "!"), for the benches of the project watcher's decision. Made once in a temporary
// folder with a private HOME; the paths are not on disk, so each counts as a file.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git_repository.h"

namespace morvellan_bench {

struct IgnoredPaths {
    std::filesystem::path root;
    std::vector<std::string> paths;  // relative to the root
    std::string input;               // the paths, one a line
};

inline const IgnoredPaths& ignored_paths() {
    namespace fs = std::filesystem;
    static const IgnoredPaths made = [] {
        IgnoredPaths f;
        std::string pattern = (fs::temp_directory_path() / "bench-ignore-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("HOME", pattern.c_str(), 1);
        f.root = fs::path(pattern) / "repo";
        if (!git_out(pattern, {"init", "-q", "-b", "main", f.root.string()})) std::abort();
        std::string ignore;
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            ignore += "*.ext" + n + "\n";
            ignore += "/build" + n + "/\n";
            ignore += "docs/**/gen" + n + ".md\n";
            ignore += "dir" + n + "/*.o\n";
            ignore += "!keep" + n + ".ext" + n + "\n";
        }
        write_file(f.root / ".gitignore", ignore);
        for (int i = 0; i < 100'000; ++i) {
            const std::string n = std::to_string(i % 60);
            std::string path;
            switch (i % 5) {
                case 0: path = "src/mod" + n + "/file" + std::to_string(i) + ".ext" + n; break;
                case 1: path = "build" + n + "/out/obj" + std::to_string(i) + ".bin"; break;
                case 2: path = "docs/a/b/gen" + n + ".md"; break;
                case 3: path = "dir" + n + "/part" + std::to_string(i) + ".o"; break;
                default: path = "lib/keep" + n + ".ext" + n; break;
            }
            f.input += path + "\n";
            f.paths.push_back(std::move(path));
        }
        return f;
    }();
    return made;
}

}  // namespace morvellan_bench
