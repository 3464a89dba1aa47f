#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/ScriptedResource.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesktest {

// Writes `size` bytes made from `seed` (ScriptedResource's) at `path` and opens the file as a
// download keeps its own, for writing and reading back; null, with a test failure, when it cannot.
inline std::shared_ptr<PlatformFileOStream> keptFileOf(const std::string& path, uint64_t seed, uint64_t size) {
    testsupport::ScriptedResource::writeFile(path, seed, size);
    std::shared_ptr<PlatformFileOStream> file;
    std::string errorText;
    EXPECT_EQ(vesk::VESKUtils::openOutputFile(path, true, errorText, file), VESK_ERROR_NONE) << errorText;
    return file;
}

}  // namespace vesktest
