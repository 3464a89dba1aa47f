/*
 * Keeps content-type handlers in a property-list dictionary file keyed by type identifier. A
 * lookup reads the file each time. Setting a handler reads the file, replaces one entry and writes
 * it back atomically. A one-shot status set by a test makes the next set fail without touching the
 * file.
 */
#include "platform/system/LaunchServices.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/PropertyList.h"

namespace {

int gNextStatus = 0;

}  // namespace

// The tag class and the conformance are ignored: "tscat" becomes "dyn.tscat".
std::string UTTypeCreatePreferredIdentifierForTag(const std::string&, const std::string& tag, const std::string&) {
    return "dyn." + tag;
}

std::optional<std::string> LSCopyDefaultRoleHandlerForContentType(const std::string& contentType, unsigned) {
    auto registry = platform::PropertyList::readDictionaryFile(platform::LaunchServices::registryPath());
    if (!registry) {
        return std::nullopt;
    }
    const platform::PropertyList handler = platform::PropertyList::dictionary(*registry)[contentType];
    // Only a string entry names a handler; any other value answers none.
    if (const std::string* id = handler.stringValue()) {
        return *id;
    }
    return std::nullopt;
}

int LSSetDefaultRoleHandlerForContentType(const std::string& contentType, unsigned,
                                          const std::string& bundleIdentifier) {
    int status = gNextStatus;
    // The forced status is consumed here, so it affects exactly one call.
    gNextStatus = 0;
    if (status == 0) {
        const std::string path = platform::LaunchServices::registryPath();
        // When the file cannot be read as a dictionary, the registry starts empty. The folder is
        // created before the write, so a first run can store.
        auto registry = platform::PropertyList::readDictionaryFile(path).value_or(platform::PropertyList::Dictionary{});
        registry[contentType] = platform::PropertyList::string(bundleIdentifier);
        platform::FileManager::defaultManager().createDirectoryAtPath(path.substr(0, path.rfind('/')), true);
        if (!platform::PropertyList::dictionary(registry).writeFileAtomically(path)) {
            status = -10810;  // the platform's "unknown error" of Launch Services
        }
    }
    platform::Journal::record("LSSetDefaultRoleHandlerForContentType",
                              {contentType, bundleIdentifier, std::to_string(status)});
    return status;
}

namespace platform {

std::string LaunchServices::registryPath() {
    return Path::expandTilde("~/Library/Preferences/vx-standin.launchservices.plist");
}

void LaunchServices::setNextSetStatusForTest(int status) { gNextStatus = status; }

}  // namespace platform
