#pragma once

#include <optional>
#include <string>

// Launch Services: which application handles a type of file. Headless this is a registry of our
// own, a property list in the user's preferences folder
// ("~/Library/Preferences/vx-standin.launchservices.plist"); the desktop's own associations are
// never read or changed. Main thread only.

inline constexpr const char* kUTTagClassFilenameExtension = "public.filename-extension";
inline constexpr const char* kUTTypeData = "public.data";
inline constexpr unsigned kLSRolesAll = 0xFFFFFFFFu;

// The type identifier for a tag ("tscat"), conforming to `conformingTo`: the application bundle
// declares none of its own here, so it is the dynamic identifier "dyn.<tag>".
std::string UTTypeCreatePreferredIdentifierForTag(const std::string& tagClass, const std::string& tag,
                                                  const std::string& conformingTo);
// The bundle identifier of the default handler, or none.
std::optional<std::string> LSCopyDefaultRoleHandlerForContentType(const std::string& contentType, unsigned roles);
// Makes `bundleIdentifier` the default handler; 0 on success, or the status a test asked for
// (then nothing is stored). Journaled as "LSSetDefaultRoleHandlerForContentType\t<type>\t<id>\t<status>".
int LSSetDefaultRoleHandlerForContentType(const std::string& contentType, unsigned roles,
                                          const std::string& bundleIdentifier);

namespace platform {

class LaunchServices {
public:
    static std::string registryPath();
    static void setNextSetStatusForTest(int status);
};

}  // namespace platform
