#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Makes a folder refuse new files for the object's life, root included: tests run as root in CI,
// and root ignores permission bits. Without root the folder's write permission is taken away; as
// root the folder gets the file system's immutable attribute. Restored by the destructor.
//
// Whether it worked is checked by trying to create a file there; a test that needs the refusal
// skips with `unavailableReason()` when it is not empty (a file system without the attribute).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Empty when the folder refuses new files.
    const std::string& unavailableReason() const { return unavailableReason_; }

private:
    bool setImmutable(bool on);

    std::filesystem::path folder_;
    std::filesystem::perms savedPermissions_;
    bool immutable_ = false;
    std::string unavailableReason_;
};

}  // namespace testsupport
