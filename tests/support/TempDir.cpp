/*
 * Makes a unique temporary folder that is removed with its contents on destruction, swaps HOME and
 * the XDG folders to such a folder for a scope, and reads or writes whole files as bytes.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created path.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaline-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every error is ignored so that the destructor never throws.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so removal cannot fail half-way.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Owner read, write and execute are added to each entry, leaving other bits as they were.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

ScopedHome::ScopedHome()
    : saved_{{"HOME", false, {}},
             {"XDG_DATA_HOME", false, {}},
             {"XDG_CONFIG_HOME", false, {}},
             {"XDG_CACHE_HOME", false, {}}} {
    // Whether a variable was set is kept apart from its value, so one that was unset is unset
    // again rather than set to empty.
    for (auto& s : saved_) {
        if (const char* v = std::getenv(s.name.c_str())) {
            s.had = true;
            s.value = v;
        }
    }
    const auto home = dir_.path();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

ScopedHome::~ScopedHome() {
    for (const auto& s : saved_) {
        if (s.had) {
            ::setenv(s.name.c_str(), s.value.c_str(), 1);
        } else {
            ::unsetenv(s.name.c_str());
        }
    }
}

// A missing or unreadable file yields no bytes, so the result is empty.
std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeWholeFile(const std::filesystem::path& path, const std::string& content) {
    // trunc drops the old content first; a file that does not exist is created.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testsupport
