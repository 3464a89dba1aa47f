/*
 * Keeps one process-wide instance, built lazily under its own mutex, and for each instance four
 * lookup domains guarded by mutex_. Reads go through lookupLocked, which tries the arguments, then
 * the application dictionary (reloaded when its file's stamp changed), then the global file (read
 * afresh each time), then the registrations. Writes change application_ in memory, then
 * writeApplicationDomainLocked keeps an unreadable file, clears leftover temporary files, writes
 * atomically and records the new stamp. Because of that stamp, the next load does not reread its
 * own write. Fault checks run before mutex_ is taken, and journal records are made after it is
 * released.
 */
#include "platform/foundation/UserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/ProcessInfo.h"

namespace platform {

namespace {

constexpr const char* kPreferencesFolder = "~/Library/Preferences";

std::unique_ptr<UserDefaults>& standardSlot() {
    // The slot is allocated once and never freed.
    static auto* slot = new std::unique_ptr<UserDefaults>;
    return *slot;
}

std::mutex& standardMutex() {
    static auto* m = new std::mutex;
    return *m;
}

PropertyList::Dictionary argumentDomainFrom(const std::vector<std::string>& args) {
    PropertyList::Dictionary domain;
    // Starts at 1 to skip the program name, and a key needs a following value. Example: {prog,
    // -Name, Ann, --x, -Flag, -Other, v} gives Name=Ann and Other=v. "--x" is skipped, and "-Flag"
    // is skipped because the next argument begins with '-', so a negative number is never taken as
    // a value.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() > 1 && a[0] == '-' && a[1] != '-' && !(args[i + 1].size() > 0 && args[i + 1][0] == '-')) {
            domain[a.substr(1)] = PropertyList::string(args[i + 1]);
            ++i;
        }
    }
    return domain;
}

// Whether `name` is one PropertyList::writeFileAtomically gives its temporary file beside `file`:
// the file's name, ".tmp" and the six letters or digits mkstemp chooses.
bool isTemporaryNameOf(const std::string& name, const std::string& file) {
    // For the file "app.plist", "app.plist.tmpA1b2C3" matches, but "app.plist.tmp" and
    // "app.plist.tmpA1b2C3.x" do not.
    constexpr size_t kChosen = 6;
    const std::string stem = file + ".tmp";
    return name.size() == stem.size() + kChosen && name.compare(0, stem.size(), stem) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

UserDefaults& UserDefaults::standardUserDefaults() {
    std::lock_guard<std::mutex> guard(standardMutex());
    auto& slot = standardSlot();
    if (!slot) {
        std::string domain = Bundle::mainBundle().bundleIdentifier();
        if (domain.empty()) {
            domain = ProcessInfo::processInfo().processName();
        }
        // Only this instance is built here with journaling on.
        slot = std::make_unique<UserDefaults>(domain, ProcessInfo::processInfo().arguments(), true);
    }
    return *slot;
}

void UserDefaults::resetStandardUserDefaultsForTest() {
    std::lock_guard<std::mutex> guard(standardMutex());
    standardSlot().reset();
}

UserDefaults::UserDefaults(std::string applicationDomain, std::vector<std::string> arguments, bool journal)
    : applicationDomain_(std::move(applicationDomain)), journal_(journal), arguments_(argumentDomainFrom(arguments)) {}

std::string UserDefaults::persistentDomainPath(const std::string& domainName) const {
    const std::string folder = Path::expandTilde(kPreferencesFolder);
    if (domainName == kGlobalDomain) {
        return Path::join(folder, ".GlobalPreferences.plist");
    }
    // Every name other than the global domain maps to "<name>.plist", so two instances with the
    // same domain share one file.
    return Path::join(folder, domainName + ".plist");
}

UserDefaults::FileStamp UserDefaults::stampOf(const std::string& path) {
    struct stat st {};
    FileStamp stamp;
    if (::stat(path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.size = static_cast<int64_t>(st.st_size);
        // The time is in nanoseconds: 2 s and 5 ns give 2000000005. With the inode compared too, a
        // file renamed into place is seen as changed even when its size and time match.
        stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        stamp.inode = static_cast<uint64_t>(st.st_ino);
    }
    return stamp;
}

void UserDefaults::loadApplicationDomainLocked(bool force) {
    const std::string path = persistentDomainPath(applicationDomain_);
    FileStamp now = stampOf(path);
    // `force` (from synchronize) rereads even when the stamp matches.
    if (loaded_ && !force && now == stamp_) {
        return;
    }
    loaded_ = true;
    stamp_ = now;
    // Cleared first, so a missing or unreadable file leaves an empty domain and no stale values.
    application_.clear();
    auto dict = now.exists ? PropertyList::readDictionaryFile(path) : std::nullopt;
    if (dict) {
        application_ = std::move(*dict);
    }
    // Only an existing file that failed to parse is marked; a missing file is simply empty.
    unreadable_ = now.exists && !dict;
}

bool UserDefaults::keepUnreadableFileLocked(const std::string& path) {
    constexpr int kNames = 100;
    Error error;
    for (int n = 1; n <= kNames; ++n) {
        // Tries "<path>.unreadable", then "<path>.unreadable-2" up to "-100". A taken name moves
        // on to the next number, and any other error ends the tries.
        const std::string kept = path + ".unreadable" + (n == 1 ? std::string() : "-" + std::to_string(n));
        if (FileManager::defaultManager().linkItemAtPath(path, kept, &error)) {
            Log::log("Could not read the preferences of %@ at %@: the file is kept as %@ and replaced",
                     {applicationDomain_, path, kept});
            return true;
        }
        // A file that vanished counts as kept, and the caller then clears unreadable_.
        if (error.code() == FileManager::kNoSuchFileError && !stampOf(path).exists) {
            return true;  // gone since it was read: nothing left to keep
        }
        if (error.code() != FileManager::kWriteFileExistsError) {
            break;
        }
    }
    // Logged only when the previous write had not already failed, so a run of refused writes logs
    // once.
    if (!lastWriteFailed_) {
        Log::log("Could not read the preferences of %@ at %@, nor keep the file (%@): it is not replaced",
                 {applicationDomain_, path, error.localizedDescription()});
    }
    return false;
}

void UserDefaults::clearInterruptedWritesLocked(const std::string& path) {
    const std::filesystem::path file(path);
    const std::string name = file.filename().string();
    std::error_code error;
    // Listing stops at the first error: what is left is cleared by a later write.
    for (std::filesystem::directory_iterator it(file.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path& found = it->path();
        struct stat st {};
        // lstat does not follow links, so a link, a directory or another user's file with a
        // matching name is left alone; a failed unlink is ignored.
        if (isTemporaryNameOf(found.filename().string(), name) && ::lstat(found.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            ::unlink(found.c_str());
        }
    }
}

bool UserDefaults::writeApplicationDomainLocked() {
    const std::string path = persistentDomainPath(applicationDomain_);
    const std::string folder = path.substr(0, path.rfind('/'));
    // The file is kept before anything replaces it. When it cannot be kept, the write is refused
    // and lastWriteFailed_ lets synchronize retry.
    if (unreadable_) {
        if (!keepUnreadableFileLocked(path)) {
            lastWriteFailed_ = true;
            return false;
        }
        unreadable_ = false;
    }
    // A folder that could not be made shows up as a failed write below.
    FileManager::defaultManager().createDirectoryAtPath(folder, true);
    clearInterruptedWritesLocked(path);
    bool ok = PropertyList::dictionary(application_).writeFileAtomically(path);
    if (!ok && !lastWriteFailed_) {
        Log::log("Could not write the preferences of %@ to %@", {applicationDomain_, path});
    }
    lastWriteFailed_ = !ok;
    // Stamping the file just written means the next load sees no change and keeps the in-memory
    // values.
    stamp_ = stampOf(path);
    return ok;
}

PropertyList UserDefaults::lookupLocked(const std::string& key) {
    if (auto it = arguments_.find(key); it != arguments_.end()) {
        return it->second;
    }
    loadApplicationDomainLocked(false);
    if (auto it = application_.find(key); it != application_.end()) {
        return it->second;
    }
    // The global file is read on every lookup that reaches it, with no caching or stamp check.
    if (auto global = PropertyList::readDictionaryFile(persistentDomainPath(kGlobalDomain))) {
        if (auto it = global->find(key); it != global->end()) {
            return it->second;
        }
    }
    if (auto it = registration_.find(key); it != registration_.end()) {
        return it->second;
    }
    // A default PropertyList, the same none value that setObject treats as a removal.
    return {};
}

PropertyList UserDefaults::objectForKey(const std::string& key) {
    // The fault check runs before the lock is taken, so an injected exception leaves mutex_ free.
    FaultInjection::check("objectForKey", persistentDomainPath(applicationDomain_));
    std::lock_guard<std::mutex> guard(mutex_);
    return lookupLocked(key);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (const std::string* s = value.stringValue()) {
        return *s;
    }
    if (value.type() == PropertyList::Type::Integer || value.type() == PropertyList::Type::Real) {
        // Numbers come back as their description; booleans and other kinds give nothing.
        return value.description();
    }
    return std::nullopt;
}

bool UserDefaults::boolForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (const bool* b = value.booleanValue()) {
        return *b;
    }
    if (value.type() == PropertyList::Type::Integer) {
        return value.unsignedIntegerValue() != uint64_t{0};  // a negative number has no unsigned value
    }
    if (const double* d = value.realValue()) {
        return *d != 0.0;
    }
    if (const std::string* s = value.stringValue()) {
        std::string l = lower(*s);
        if (l == "yes" || l == "true") {
            return true;
        }
        // atoll makes "2" and "-1" true, and "0", "no" or "abc" false.
        return std::atoll(s->c_str()) != 0;
    }
    return false;
}

int64_t UserDefaults::integerForKey(const std::string& key) {
    auto value = objectForKey(key);
    if (const int64_t* i = value.integerValue()) {
        return *i;
    }
    if (value.unsignedIntegerValue()) {
        return std::numeric_limits<int64_t>::max();  // an unsigned value above the signed range
    }
    if (const bool* b = value.booleanValue()) {
        return *b ? 1 : 0;
    }
    if (const double* d = value.realValue()) {
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int64_t>(*d);
    }
    if (const std::string* s = value.stringValue()) {
        // "42abc" gives 42 and "abc" gives 0.
        return std::atoll(s->c_str());
    }
    return 0;
}

void UserDefaults::setObject(const std::string& key, const PropertyList& value) {
    FaultInjection::check("setObject", persistentDomainPath(applicationDomain_));
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Loads first, so a file changed on disk is updated, not overwritten with stale values.
        loadApplicationDomainLocked(false);
        if (value.isNone()) {
            application_.erase(key);
        } else {
            application_[key] = value;
        }
        // The write's result is not returned; its failure stays in lastWriteFailed_ for
        // synchronize.
        writeApplicationDomainLocked();
    }
    // Recorded after the lock is released, whether or not the write succeeded.
    if (journal_) {
        if (value.isNone()) {
            Journal::record("defaults", {"remove", key});
        } else {
            Journal::record("defaults", {"set", key, value.description()});
        }
    }
}

void UserDefaults::registerDefaults(const PropertyList::Dictionary& defaults) {
    FaultInjection::check("registerDefaults", persistentDomainPath(applicationDomain_));
    std::string keys;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& [k, v] : defaults) {
            registration_[k] = v;
            // Keys are joined with commas in the dictionary's order, so {a, b} gives "a,b".
            keys += (keys.empty() ? "" : ",") + k;
        }
    }
    if (journal_) {
        Journal::record("defaults", {"register", keys});
    }
}

std::optional<PropertyList::Dictionary> UserDefaults::persistentDomainForName(const std::string& domainName) {
    FaultInjection::check("persistentDomainForName", persistentDomainPath(domainName));
    if (domainName == applicationDomain_) {
        std::lock_guard<std::mutex> guard(mutex_);
        loadApplicationDomainLocked(false);
        // Absent when there is neither a file nor anything in memory, or when the file is
        // unreadable. Values kept only in memory after a failed write still show.
        if ((!stamp_.exists && application_.empty()) || unreadable_) {
            return std::nullopt;
        }
        return application_;
    }
    // Other domains are read straight from their files, without caching.
    return PropertyList::readDictionaryFile(persistentDomainPath(domainName));
}

bool UserDefaults::synchronize() {
    std::lock_guard<std::mutex> guard(mutex_);
    // After a failed write, the in-memory values are written again rather than reloaded, since a
    // reload would drop them.
    if (lastWriteFailed_ && loaded_) {
        return writeApplicationDomainLocked();
    }
    // Otherwise the file is reread even when its stamp looks unchanged.
    loadApplicationDomainLocked(true);
    return true;
}

}  // namespace platform
