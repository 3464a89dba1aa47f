#pragma once

#include <filesystem>

namespace testsupport {

// The project's source folder: $PROJECT_SOURCE_DIR when set (ctest sets it), else the folder this
// file was compiled from, two levels up. Tests find the npm peers (tests/peers/) and their data
// (tests/data/) below it.
std::filesystem::path projectSourceDir();

}  // namespace testsupport
