#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// A fresh folder below the system's temporary folder, removed with everything in it when the
// object goes. Tests use one each so that no two tests, and no two runs, share files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // The path of `name` inside the folder (nothing is created).
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole content of a file, as bytes; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);

// Replaces the file's content with `content`, as bytes.
void writeWholeFile(const std::filesystem::path& path, const std::string& content);

// Sets HOME and the XDG folders to a temporary folder for the object's life and restores the
// previous values afterwards, so nothing a test runs can reach the real home.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    Saved saved_[4];
};

}  // namespace testsupport
