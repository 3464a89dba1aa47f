#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class FileManager;
class UserDefaults;
}  // namespace platform

// Takes over the preference file of an earlier version when this version has none yet: the newest
// earlier file is copied to the current name and its contents registered as defaults. When there
// is nothing to take over, or the newest earlier file cannot be taken over, the preferences are
// marked for a reset ("RESET_PREFERENCES" = YES); an older file is never tried instead.
class PreferenceMigration {
public:
    enum class Outcome {
        CurrentFileExists,  // nothing to do
        TookOver,           // copied and registered
        Reset,              // "RESET_PREFERENCES" set
        Interrupted,        // a platform call raised; nothing more was done
    };
    static const char* outcomeName(Outcome outcome);

    // A file larger than this is not taken over (one of exactly this size is).
    static constexpr uint64_t kSizeLimit = 0xFFFFF;

    // The current preference file, tilde expanded.
    static std::string currentPath();
    // The earlier files, newest first, tilde expanded.
    static std::vector<std::string> earlierPaths();

    // Runs the take-over. Platform exceptions raised by the file, dictionary and user-defaults calls
    // end it at once (Outcome::Interrupted) and go no further.
    static Outcome run(platform::UserDefaults& defaults, const platform::FileManager& files);
};
