#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace platform {

// User defaults: values looked up by key through the domains in this order:
//   1. the argument domain: "-<key> <value>" pairs of the process arguments (value as a string);
//   2. the application's own persistent domain: the file "<folder>/<application domain>.plist";
//   3. the global domain: the file "<folder>/.GlobalPreferences.plist" (read only here);
//   4. the registration domain: registerDefaults(), in memory only.
// The folder is "~/Library/Preferences", expanded when a file is first needed.
//
// Writes (set, remove) go to the application domain and are written through to its file at once
// (PropertyList::writeFileAtomically: a temporary file renamed into place; temporary files an
// interrupted write left beside the file are removed by the next write). The application file is
// read lazily, on first use, and read again whenever it changed on disk since it was last read or
// written, so a file another party put in place (a preference file taken over from an earlier
// version) is never overwritten with older values. A file that cannot be read as a dictionary
// (damaged, cut short, no regular file, larger than PropertyList::kMaximumFileSize) counts as
// empty. Before a write replaces it, it is kept beside itself under the first free name of
// "<file>.unreadable", "<file>.unreadable-2", ... and a line says so; when it cannot be kept, it is
// not replaced and the writes fail (logged once) until it can be read or kept. Values of kinds this
// side does not model are written back as they were read.
//
// Failures: the named operations may raise platform::ErrorException under FaultInjection
// ("registerDefaults", "setObject", "objectForKey", "persistentDomainForName").
// Threads: any thread; one mutex guards the domains and is never held while calling out.
class UserDefaults {
public:
    static constexpr const char* kArgumentDomain = "NSArgumentDomain";
    static constexpr const char* kGlobalDomain = "NSGlobalDomain";
    static constexpr const char* kRegistrationDomain = "NSRegistrationDomain";

    // The defaults of the process: the application domain is the main bundle's identifier (the
    // program's name when it has none), the arguments those of ProcessInfo. Writes are journaled.
    static UserDefaults& standardUserDefaults();
    // Forgets the standard defaults, so the next standardUserDefaults() starts afresh (tests).
    static void resetStandardUserDefaultsForTest();

    UserDefaults(std::string applicationDomain, std::vector<std::string> arguments, bool journal = false);

    const std::string& applicationDomain() const { return applicationDomain_; }
    // The file of a persistent domain: the application's or any other named one, or the global
    // domain's for kGlobalDomain.
    std::string persistentDomainPath(const std::string& domainName) const;

    PropertyList objectForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key);
    // YES for a true boolean, a non-zero number, or a string "YES"/"true" (any case) or a number
    // text other than 0.
    bool boolForKey(const std::string& key);
    int64_t integerForKey(const std::string& key);

    // A none value removes the key.
    void setObject(const std::string& key, const PropertyList& value);
    void setBool(const std::string& key, bool value) { setObject(key, PropertyList::boolean(value)); }
    void setInteger(const std::string& key, int64_t value) { setObject(key, PropertyList::integer(value)); }
    void setString(const std::string& key, const std::string& value) { setObject(key, PropertyList::string(value)); }
    void removeObjectForKey(const std::string& key) { setObject(key, PropertyList()); }

    // Adds to the registration domain (existing registered keys are replaced).
    void registerDefaults(const PropertyList::Dictionary& defaults);
    // The persistent domain of that name alone (not the merged view): the application domain as it
    // stands, or another domain's file. Nothing when it has no file or its file is unreadable.
    std::optional<PropertyList::Dictionary> persistentDomainForName(const std::string& domainName);

    // Reads the application file again. Returns false when its last write failed.
    bool synchronize();

private:
    struct FileStamp {
        bool exists = false;
        int64_t size = 0;
        int64_t mtimeNs = 0;
        uint64_t inode = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp stampOf(const std::string& path);
    void loadApplicationDomainLocked(bool force);
    bool writeApplicationDomainLocked();
    // Removes the temporary files that writes of the file at `path` left when they were
    // interrupted (a process killed between writing and renaming): regular files of this user
    // named as PropertyList::writeFileAtomically names them.
    void clearInterruptedWritesLocked(const std::string& path);
    // Gives the unreadable file at `path` a name of its own beside it; false when it cannot.
    bool keepUnreadableFileLocked(const std::string& path);
    PropertyList lookupLocked(const std::string& key);

    const std::string applicationDomain_;
    const bool journal_;

    std::mutex mutex_;
    PropertyList::Dictionary arguments_;
    PropertyList::Dictionary registration_;
    bool loaded_ = false;
    FileStamp stamp_;
    PropertyList::Dictionary application_;
    bool unreadable_ = false;  // the file exists but could not be read: keep it before replacing it
    bool lastWriteFailed_ = false;
};

}  // namespace platform
