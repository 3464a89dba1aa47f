#pragma once

#include <string>

namespace vesk {

// Chooses the engine's base directory, the folder of its log files and resume database.
class BaseDirConfig {
public:
    BaseDirConfig() = delete;

    // The configured folder when it is not empty and exists or can be created (with its parents);
    // otherwise "<data folder>/Orvex/VESK", created when missing, where the data folder is
    // $XDG_DATA_HOME, else $HOME/.local/share. Folders it creates are private to the user (0700).
    // An existing folder (configured or the default) that its group or others may write to is
    // made 0700 when it is the user's, and not used when it is not. Empty when no folder can be
    // had: the engine then writes no log and keeps no resume cache.
    static std::string initBaseDir(const std::string& configured);

    // Creates `path` and any missing parents with mode 0700. True when `path` is a directory
    // afterwards.
    static bool createDirectories(const std::string& path);
};

}  // namespace vesk
