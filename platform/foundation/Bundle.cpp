/*
 * Locates the main bundle once and reads a bundle's Info.plist at construction. Paths for
 * Contents, Resources and MacOS are derived from the bundle path on each call. The main bundle
 * lives in a slot that discovery fills once and that a test may replace afterwards.
 */
#include "platform/foundation/Bundle.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Path.h"

namespace platform {

namespace {

// Order: a non-empty $VXSTANDIN_BUNDLE, then the executable's place, then the current folder when
// /proc/self/exe cannot be read.
std::string findMainBundlePath() {
    if (const char* env = std::getenv("VXSTANDIN_BUNDLE"); env != nullptr && *env != '\0') {
        return env;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::filesystem::current_path(ec).string();
    }
    auto macos = exe.parent_path();
    auto contents = macos.parent_path();
    // For /opt/X.app/Contents/MacOS/x this gives /opt/X.app; for /usr/bin/t, which lies in no
    // bundle, the folder /usr/bin.
    if (macos.filename() == "MacOS" && contents.filename() == "Contents") {
        return contents.parent_path().string();
    }
    return macos.string();
}

std::unique_ptr<Bundle>& mainBundleSlot() {
    // Never deleted, so the main bundle stays valid for code running during static destruction.
    static auto* slot = new std::unique_ptr<Bundle>;
    return *slot;
}

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {
    if (auto info = PropertyList::readDictionaryFile(Path::join(contentsPath(), "Info.plist"))) {
        info_ = std::move(*info);
    }
}

const Bundle& Bundle::mainBundle() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A slot already set is left as it is.
        if (!mainBundleSlot()) {
            mainBundleSlot() = std::make_unique<Bundle>(findMainBundlePath());
        }
    });
    return *mainBundleSlot();
}

void Bundle::setMainBundleForTest(const std::string& path) {
    mainBundle();  // settles the one-time discovery first, so it cannot overwrite the test's bundle
    mainBundleSlot() = std::make_unique<Bundle>(path);
}

std::string Bundle::contentsPath() const { return Path::join(path_, "Contents"); }

std::string Bundle::resourcePath() const { return Path::join(contentsPath(), "Resources"); }

std::string Bundle::executableFolderPath() const { return Path::join(contentsPath(), "MacOS"); }

PropertyList Bundle::objectForInfoDictionaryKey(const std::string& key) const {
    auto it = info_.find(key);
    return it == info_.end() ? PropertyList() : it->second;
}

std::string Bundle::bundleIdentifier() const {
    auto id = objectForInfoDictionaryKey("CFBundleIdentifier");
    return id.stringValue() ? *id.stringValue() : std::string();
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type) const {
    // Names that are empty, "." or "..", or that contain a slash, could reach outside Resources
    // and give an empty text.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return {};
    }
    // ("icon", "png") looks for Resources/icon.png; ("icon", "") looks for Resources/icon.
    std::string file = type.empty() ? name : name + "." + type;
    std::string path = Path::join(resourcePath(), file);
    std::error_code ec;
    // The error-code overload makes an unreadable path give an empty text instead of throwing.
    return std::filesystem::is_regular_file(path, ec) ? path : std::string();
}

}  // namespace platform
