#pragma once

#include <string>

namespace platform {

// Paths the way the platform's string and file calls treat them.
class Path {
public:
    // The user's home: $HOME when set and not empty, otherwise the user database's entry for the
    // process's user, otherwise an empty text.
    static std::string homeDirectory();
    // "~" and "~/..." with the home put in place of the tilde; other paths unchanged ("~user" forms
    // are left as they are).
    static std::string expandTilde(const std::string& path);
    // The last component ("a/b.plist" -> "b.plist"; a trailing slash is ignored).
    static std::string lastComponent(const std::string& path);
    // Joins two components with exactly one slash.
    static std::string join(const std::string& a, const std::string& b);
};

}  // namespace platform
