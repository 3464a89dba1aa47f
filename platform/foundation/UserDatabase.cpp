/*
 * Reads the current user's passwd entry for its home directory, unless a test setting or
 * $VXSTANDIN_USER_HOME takes its place; they are checked in that order. The test setting is one
 * heap-allocated Override behind one mutex, both allocated once and never freed.
 * setCurrentUserEntryForTest and clearForTest replace the Override whole under that mutex.
 * entryForCurrentUser reads it under the same mutex before anything else.
 */
#include "platform/foundation/UserDatabase.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct Override {
    bool active = false;
    std::optional<UserDatabase::Entry> entry;
};

std::mutex& overrideMutex() {
    static auto* m = new std::mutex;
    return *m;
}

Override& testOverride() {
    static auto* o = new Override;
    return *o;
}

// A home directory is used as a path text; one that is not valid UTF-8 cannot be.
bool isValidUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the count of continuation bytes: 0xC3 gives 1, 0xE2 gives 2 and 0xF0
        // gives 3. A stray continuation byte such as 0x80, or 0xF8 and above, gives 4, which is
        // rejected.
        const size_t extra = c < 0x80             ? 0
                             : (c & 0xE0) == 0xC0 ? 1
                             : (c & 0xF0) == 0xE0 ? 2
                             : (c & 0xF8) == 0xF0 ? 3
                                                  : 4;
        // A sequence must end inside the text: 0xC3 as the last byte gives i + 1 == size and
        // fails.
        if (extra == 4 || (extra > 0 && i + extra >= text.size())) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<UserDatabase::Entry> UserDatabase::entryForCurrentUser() {
    {
        std::lock_guard<std::mutex> guard(overrideMutex());
        // `active` tells a set nullopt ("no entry") apart from no setting at all; the lock is
        // released before the environment and the database are read.
        if (testOverride().active) {
            return testOverride().entry;
        }
    }
    // The variable wins over the database, and its text is taken as is, without the UTF-8 check.
    if (const char* home = std::getenv("VXSTANDIN_USER_HOME"); home != nullptr) {
        return Entry{std::string(home)};
    }
    // sysconf may return -1 when it knows no limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    // ERANGE means the buffer was too small, so it doubles until it reaches 1 MiB. Any other
    // failure, or no entry, leaves `found` null.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    Entry result;
    // An entry without a usable home is still returned, with no homeDirectory, so a caller can
    // tell it from no entry.
    if (found->pw_dir != nullptr && isValidUtf8(found->pw_dir)) {
        result.homeDirectory = std::string(found->pw_dir);
    }
    return result;
}

void UserDatabase::setCurrentUserEntryForTest(std::optional<Entry> entry) {
    std::lock_guard<std::mutex> guard(overrideMutex());
    testOverride() = Override{true, std::move(entry)};
}

void UserDatabase::clearForTest() {
    std::lock_guard<std::mutex> guard(overrideMutex());
    testOverride() = Override{};
}

}  // namespace platform
