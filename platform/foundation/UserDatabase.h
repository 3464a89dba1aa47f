#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// The system's user database (the passwd entries), for the real home directory of a user, which a
// sandboxed application's own home is not.
//
// Headless runs and tests must never reach the real home of the machine's user, so the entry of
// the current user can be replaced: $VXSTANDIN_USER_HOME names the home directory of the current
// user's entry, and a test may set the entry (or its absence) directly. Nothing else is replaced.
//
// Threads: any thread; the test setting is made before other threads start.
class UserDatabase {
public:
    struct Entry {
        // The entry's home directory; nothing when the entry has none or it is not valid UTF-8.
        std::optional<std::string> homeDirectory;
    };

    // The entry of the process's user id; nothing when the database has no entry for it.
    static std::optional<Entry> entryForCurrentUser();

    // Replaces the current user's entry: an entry, or nullopt for "no entry".
    static void setCurrentUserEntryForTest(std::optional<Entry> entry);
    // Back to the environment and the real database.
    static void clearForTest();
};

}  // namespace platform
