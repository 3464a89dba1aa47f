#include "tests/support/ReadOnlyFolder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace testsupport {

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    savedPermissions_ = std::filesystem::status(folder_).permissions();
    if (::geteuid() == 0) {
        if (!setImmutable(true)) {
            unavailableReason_ = std::string("the immutable attribute cannot be set here: ") + std::strerror(errno);
            return;
        }
        immutable_ = true;
    } else {
        std::filesystem::permissions(folder_, std::filesystem::perms(0555));
    }
    const std::filesystem::path probe = folder_ / ".read-only-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        unavailableReason_ = "the folder still takes new files";
    }
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (immutable_) {
        setImmutable(false);
    }
    std::error_code ignored;
    std::filesystem::permissions(folder_, savedPermissions_, ignored);
}

bool ReadOnlyFolder::setImmutable(bool on) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return done;
}

}  // namespace testsupport
