#pragma once

#include <string>

#include "platform/foundation/PropertyList.h"

namespace platform {

// An application bundle: a folder "<Name>.app/Contents" holding Info.plist, the executable in
// MacOS/ and the resources in Resources/.
//
// The main bundle is the one named by $VXSTANDIN_BUNDLE, otherwise the one the running executable
// lies in (".../<Name>.app/Contents/MacOS/<exe>"). A program that lies in no bundle (a test binary)
// gets a bundle at its own folder with an empty Info.plist, unless a test sets one.
//
// Threads: a bundle is immutable once made; mainBundle() may be read from any thread,
// setMainBundleForTest only before other threads use it.
class Bundle {
public:
    // A bundle at `path` (the ".app" folder). Info.plist is read once, now; a missing or unreadable
    // one gives an empty dictionary.
    explicit Bundle(std::string path);

    static const Bundle& mainBundle();
    static void setMainBundleForTest(const std::string& path);

    const std::string& bundlePath() const { return path_; }
    std::string contentsPath() const;
    std::string resourcePath() const;
    std::string executableFolderPath() const;
    const PropertyList::Dictionary& infoDictionary() const { return info_; }
    // The Info.plist value, or none.
    PropertyList objectForInfoDictionaryKey(const std::string& key) const;
    // CFBundleIdentifier, or an empty text.
    std::string bundleIdentifier() const;
    // Resources/<name>.<type> when that file exists, otherwise an empty text. An empty type means
    // the name as it is.
    std::string pathForResource(const std::string& name, const std::string& type) const;

private:
    std::string path_;
    PropertyList::Dictionary info_;
};

}  // namespace platform
