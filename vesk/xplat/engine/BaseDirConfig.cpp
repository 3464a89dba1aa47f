#include "vesk/xplat/engine/BaseDirConfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vesk {

namespace {

constexpr mode_t kPrivateFolderMode = S_IRWXU;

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

// False for a folder that others may write to and that is not the user's: others could plant
// links or pipes under the engine's file names there. One of the user's own is made private, as
// the folders the engine makes are.
bool keptFromOthers(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    return info.st_uid == ::geteuid() && ::chmod(path.c_str(), kPrivateFolderMode) == 0;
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

std::string BaseDirConfig::initBaseDir(const std::string& configured) {
    if (!configured.empty()) {
        if ((exists(configured) || createDirectories(configured)) && keptFromOthers(configured)) {
            return normalised(configured);
        }
    }
    const std::string support = applicationSupportFolder();
    if (support.empty() || !(isDirectory(support) || createDirectories(support))) {
        return {};
    }
    const std::string base = normalised(support + "/Orvex/VESK");
    if ((isDirectory(base) || createDirectories(base)) && keptFromOthers(base)) {
        return base;
    }
    return {};
}

}  // namespace vesk
