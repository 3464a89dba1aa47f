/*
 * Finds the user's home and edits paths as text without touching the file system: expandTilde
 * joins the home with join, and lastComponent trims trailing slashes first.
 */
#include "platform/foundation/Path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::string Path::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no limit; 16384 bytes then hold the entry's strings.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

std::string Path::expandTilde(const std::string& path) {
    if (path == "~") {
        return homeDirectory();
    }
    if (path.rfind("~/", 0) == 0) {
        // "~/docs" gives join(home, "docs"); with no home known that is just "docs".
        return join(homeDirectory(), path.substr(2));
    }
    return path;
}

std::string Path::lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    auto slash = p.rfind('/');
    // "//" keeps "/"; "a/" gives "a".
    return slash == std::string::npos || p == "/" ? p : p.substr(slash + 1);
}

std::string Path::join(const std::string& a, const std::string& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    std::string left = a;
    while (left.size() > 1 && left.back() == '/') {
        left.pop_back();
    }
    size_t skip = 0;
    while (skip < b.size() && b[skip] == '/') {
        ++skip;
    }
    // join("a//", "/b") gives "a/b"; a left side of "/" gives "/b", not "//b".
    return left == "/" ? "/" + b.substr(skip) : left + "/" + b.substr(skip);
}

}  // namespace platform
