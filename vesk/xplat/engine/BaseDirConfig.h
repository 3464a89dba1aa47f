#pragma once

#include <string>
#include <vector>

namespace vesk {

// Chooses the engine's base directory, the folder of its log files and resume database.
//
// The engine never changes the mode of a folder it did not make, and uses none that another user
// owns or that others may write to (they could plant links or pipes under the engine's file names,
// or replace what the engine puts there), nor one inside a folder that would let another user move
// it away and put theirs in its place (a folder above it, links followed, that belongs to neither
// the user nor root, or that others may write to without the sticky bit). In a folder of the user's that others may
// write to but whose sticky bit keeps them from moving what is not theirs (as on /tmp), it uses a private folder of its
// own, "VESK-<uid>", which it makes 0700 and uses only while that is the user's folder, not a link, and closed to
// others.
class BaseDirConfig {
public:
    BaseDirConfig() = delete;

    // The folder chosen, empty for none, and the WARN lines that say which folder was passed over
    // and what is used instead. The engine logs them once its log is open, so that they reach the
    // client's logging callback or the log file in the folder chosen.
    struct Choice {
        std::string path;
        std::vector<std::string> warnings;
    };

    // The configured folder when it is not empty and is a folder or can be created (with its
    // parents); otherwise "<data folder>/Orvex/VESK", created when missing, where the data folder
    // is $XDG_DATA_HOME, else $HOME/.local/share. Folders it creates are private to the user
    // (0700). Either is used as the class comment says: as it is, through the engine's private
    // folder inside it, or not at all (a configured folder then gives way to the default, the
    // default to none). With none the engine writes no log and keeps no resume cache. The path
    // chosen is the one the folder's links lead to when it is chosen, so that no link can later
    // point the engine elsewhere.
    static Choice chooseBaseDir(const std::string& configured);
    // chooseBaseDir's folder.
    static std::string initBaseDir(const std::string& configured);

    // Creates `path` and any missing parents with mode 0700. True when `path` is a directory
    // afterwards.
    static bool createDirectories(const std::string& path);
};

}  // namespace vesk
