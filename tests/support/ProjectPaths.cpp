#include "tests/support/ProjectPaths.h"

#include <cstdlib>

namespace testsupport {

std::filesystem::path projectSourceDir() {
    if (const char* set = std::getenv("PROJECT_SOURCE_DIR"); set != nullptr && *set != '\0') {
        return set;
    }
    // This file is <root>/tests/support/ProjectPaths.cpp.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

}  // namespace testsupport
