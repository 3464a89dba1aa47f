#include "shell/PreferenceMigration.h"

#include <string>

#include "platform/foundation/ErrorException.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace {

constexpr const char* kCurrentFormat = "~/Library/Preferences/com.orvex.TessalineVintaraQX%d.plist";
constexpr int kCurrentNumber = 7;
constexpr const char* kEarlierFormat = "~/Library/Preferences/com.orvex.Tessaline%d.plist";
constexpr int kEarlierNumbers[] = {6, 5, 4, 3, 2};
constexpr const char* kEarliest = "~/Library/Preferences/com.orvex.Tessaline.plist";
constexpr const char* kResetPreferencesKey = "RESET_PREFERENCES";

// The one "%d" of a path format, filled with `number`.
std::string formatted(const char* format, int number) {
    std::string text = format;
    auto at = text.find("%d");
    return text.replace(at, 2, std::to_string(number));
}

}  // namespace

const char* PreferenceMigration::outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::CurrentFileExists:
            return "current file exists";
        case Outcome::TookOver:
            return "took over";
        case Outcome::Reset:
            return "reset";
        case Outcome::Interrupted:
            return "interrupted";
    }
    return "?";
}

std::string PreferenceMigration::currentPath() {
    return platform::Path::expandTilde(formatted(kCurrentFormat, kCurrentNumber));
}

std::vector<std::string> PreferenceMigration::earlierPaths() {
    std::vector<std::string> paths;
    for (int n : kEarlierNumbers) {
        paths.push_back(platform::Path::expandTilde(formatted(kEarlierFormat, n)));
    }
    paths.push_back(platform::Path::expandTilde(kEarliest));
    return paths;
}

PreferenceMigration::Outcome PreferenceMigration::run(platform::UserDefaults& defaults,
                                                      const platform::FileManager& files) {
    try {
        const std::string current = currentPath();
        if (files.fileExistsAtPath(current)) {
            return Outcome::CurrentFileExists;
        }
        for (const std::string& earlier : earlierPaths()) {
            if (!files.fileExistsAtPath(earlier)) {
                continue;
            }
            // Only the newest earlier file counts: whatever happens to it, no older one is tried.
            auto attributes = files.attributesOfItemAtPath(earlier);
            if (!attributes || attributes->size > kSizeLimit) {
                break;
            }
            platform::Log::log("Copying previous prefs from: %@", {earlier});
            files.copyItemAtPath(earlier, current);  // the copy's own result is not examined
            if (!files.fileExistsAtPath(current)) {
                break;
            }
            // A copy that is no dictionary (a damaged earlier file) would otherwise stay as the
            // current file and prevent every later take-over and reset: it counts as a failure.
            auto contents = platform::PropertyList::dictionaryWithContentsOfFile(current);
            if (!contents) {
                break;
            }
            defaults.registerDefaults(*contents);
            return Outcome::TookOver;
        }
        defaults.setBool(kResetPreferencesKey, true);
        return Outcome::Reset;
    } catch (const platform::ErrorException&) {
        return Outcome::Interrupted;
    }
}
