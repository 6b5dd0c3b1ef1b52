// A folder tree as text, to compare a copy with its source.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace morvellan_server::skills {

// Each entry below the root by its "/"-joined path: "folder", "file <octal bits> <bytes>" or
// "other". Links are not followed below the root. `bits` masks the file bits shown.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root, unsigned bits = 07777) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        if (S_ISDIR(info.st_mode)) {
            out[rel] = "folder";
        } else if (S_ISREG(info.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", info.st_mode & bits);
            out[rel] = std::string("file ") + mode + " " + bytes.str();
        } else {
            out[rel] = "other";
        }
    }
    return out;
}

}  // namespace morvellan_server::skills
