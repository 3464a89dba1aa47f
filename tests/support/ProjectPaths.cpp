#include "tests/support/ProjectPaths.h"

#include <cstdlib>

namespace testsupport {

std::filesystem::path projectSourceDir() {
    if (const char* set = std::getenv("PROJECT_SOURCE_DIR"); set != nullptr && *set != '\0') {
        return set;
    }
    return VESK_TEST_SOURCE_DIR;
}

}  // namespace testsupport
