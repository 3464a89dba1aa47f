#include "vesk/xplat/engine/BaseDirConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vesk {

namespace {

constexpr mode_t kPrivateFolderMode = S_IRWXU;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The form the platform gives a directory path: no "." components, no doubled or trailing "/".
std::string normalised(const std::string& path) {
    std::string result = std::filesystem::path(path).lexically_normal().string();
    while (result.size() > 1 && result.back() == '/') {
        result.pop_back();
    }
    return result;
}

// What the engine may make of an existing folder: `usable` is the folder itself, the engine's
// private folder inside it, or empty when neither can be used; `why` says what kept the folder
// itself from use (empty when it is used as it is).
struct FolderVerdict {
    std::string usable;
    std::string why;
};

// Why a folder above `real` (a path without links) would let another user move it away and put
// another in its place: it belongs to someone other than the user or root, or others may write to
// it without the sticky bit that keeps them from moving what is not theirs. Empty when none does.
std::string swappableBecause(const std::filesystem::path& real) {
    std::filesystem::path above = real;
    while (above.has_relative_path()) {
        above = above.parent_path();
        struct stat info {};
        if (::stat(above.c_str(), &info) != 0) {
            return "lies in " + above.string() + ", which cannot be read";
        }
        if (info.st_uid != ::geteuid() && info.st_uid != 0) {
            return "lies in " + above.string() + ", which belongs to another user";
        }
        if ((info.st_mode & kWritableByOthers) != 0 && (info.st_mode & S_ISVTX) == 0) {
            return "lies in " + above.string() + ", which others may write to";
        }
    }
    return {};
}

// The folder is judged, and used, by the path its links lead to when it is judged: a link the
// engine went on to use could be pointed elsewhere afterwards by whoever may change it.
FolderVerdict judgeFolder(const std::string& given) {
    char* resolved = ::realpath(given.c_str(), nullptr);
    if (resolved == nullptr) {
        return {{}, "is not a folder"};
    }
    const std::string path = resolved;
    std::free(resolved);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return {{}, "is not a folder"};
    }
    if (info.st_uid != ::geteuid()) {
        return {{}, "belongs to another user"};
    }
    if (std::string why = swappableBecause(path); !why.empty()) {
        return {{}, why};
    }
    if ((info.st_mode & kWritableByOthers) == 0) {
        return {path, {}};
    }
    // Without the sticky bit others could move a private folder away and put theirs in its place.
    if ((info.st_mode & S_ISVTX) == 0) {
        return {{}, "may be written by others"};
    }
    const std::string inside = path + "/VESK-" + std::to_string(::geteuid());
    if (::mkdir(inside.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
        return {{}, "may be written by others, and its private folder " + inside + " cannot be made"};
    }
    // Whatever stands under the name may have been put there by another user: it is used only as a
    // folder of the user's, closed to others, and otherwise left as it is.
    struct stat own {};
    if (::lstat(inside.c_str(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != ::geteuid() ||
        (own.st_mode & kWritableByOthers) != 0) {
        return {{}, "may be written by others, and its private folder " + inside + " is not one the engine can use"};
    }
    return {inside, "may be written by others"};
}

std::string applicationSupportFolder() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // The XDG rules ignore a relative value.
    if (dataHome != nullptr && dataHome[0] == '/') {
        return dataHome;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/share";
    }
    return {};
}

}  // namespace

bool BaseDirConfig::createDirectories(const std::string& path) {
    if (path.empty()) {
        return false;
    }
    // Each missing level is made private, so no part of the chain the engine creates is readable
    // by others; levels that exist keep their mode.
    std::string current;
    size_t position = 0;
    while (position != std::string::npos) {
        const size_t slash = path.find('/', position + 1);
        current = path.substr(0, slash);
        position = slash;
        if (current.empty() || current == "/" || current.back() == '/') {
            continue;
        }
        if (::mkdir(current.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return isDirectory(path);
}

BaseDirConfig::Choice BaseDirConfig::chooseBaseDir(const std::string& configured) {
    Choice choice;
    // "Base directory <folder> <why>" of each folder passed over, finished once the folder used is known.
    std::vector<std::string> passedOver;
    const auto consider = [&](const std::string& folder) {
        const FolderVerdict verdict = judgeFolder(folder);
        if (verdict.usable.empty()) {
            passedOver.push_back("Base directory " + folder + " " + verdict.why);
        } else if (!verdict.why.empty()) {
            choice.warnings.push_back("Base directory " + folder + " " + verdict.why + ": the engine uses " +
                                      verdict.usable + ", a private folder of its own inside it");
        }
        return verdict.usable;
    };
    if (!configured.empty() && (exists(configured) || createDirectories(configured))) {
        choice.path = consider(normalised(configured));
    }
    if (choice.path.empty()) {
        const std::string support = applicationSupportFolder();
        if (!support.empty() && (isDirectory(support) || createDirectories(support))) {
            const std::string base = normalised(support + "/Orvex/VESK");
            if (isDirectory(base) || createDirectories(base)) {
                choice.path = consider(base);
            }
        }
    }
    for (const std::string& line : passedOver) {
        choice.warnings.push_back(line + (choice.path.empty() ? ": the engine uses no folder, so keeps no log file "
                                                                "and no resume cache"
                                                              : ": the engine uses " + choice.path + " instead"));
    }
    return choice;
}

std::string BaseDirConfig::initBaseDir(const std::string& configured) { return chooseBaseDir(configured).path; }

}  // namespace vesk
