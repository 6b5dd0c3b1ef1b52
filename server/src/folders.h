// The five folders the application keeps its files in, derived from the user's base folders, and
// the process-wide cell that holds them.
#pragma once

#include <filesystem>

namespace morvellan_server {

struct Folders {
    std::filesystem::path config;  // configuration files (providers, MCP servers, agents, skills)
    std::filesystem::path data;    // the database and other data
    std::filesystem::path cache;   // files that can be made again
    std::filesystem::path state;   // files that describe the running process (the relay file)
    std::filesystem::path logs;    // the per-launch log folders

    // From the roaming base, the local base used for data and the one used for the cache; the
    // folders are not created. A data folder equal to the configuration folder moves to its
    // "data" child, a cache equal to the data folder to its "cache" child.
    static Folders create(const std::filesystem::path& roaming_base, const std::filesystem::path& data_base,
                          const std::filesystem::path& cache_base);
};

// The three bases on this system: $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_CACHE_HOME, else
// ~/.config, ~/.local/share and ~/.cache; a relative value counts as unset. Empty paths when
// neither the variable nor an absolute HOME is there.
struct BaseFolders {
    std::filesystem::path roaming;
    std::filesystem::path data;
    std::filesystem::path cache;
};
BaseFolders base_folders();

// The folders of the user's bases.
Folders default_folders();

// The application's own local data folder (chats' scratch folders, pasted images, backgrounds,
// installers, notification icons): the data base joined with the application identifier. It is
// not the data folder of Folders.
std::filesystem::path app_local_data_dir();

// Where older versions kept the database and its files: the roaming base joined with the
// application identifier.
std::filesystem::path old_app_config_dir();

// The process's folders. Read before set_folders, it holds five empty paths, and they stay.
const Folders& folders();

// Whether set_folders has taken its value; unlike folders(), asking does not fix the cell.
bool folders_are_set();

// Sets the cell once; a later call, or one after a read, is ignored. True when it took.
bool set_folders(Folders value);

// Whether two paths name the same folder when compared component by component ("a/b/" and
// "a/./b" are "a/b"), without asking the file system.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace morvellan_server
