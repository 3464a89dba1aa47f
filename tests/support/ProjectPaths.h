#pragma once

#include <filesystem>

namespace testsupport {

// The project's source folder: $PROJECT_SOURCE_DIR when set (ctest sets it), else the one the
// build was configured from. Tests find the npm peers (tests/peers/) and their data (tests/data/)
// below it.
std::filesystem::path projectSourceDir();

}  // namespace testsupport
