#pragma once

#include <array>
#include <cstdint>

#include "platform/vxsubstrate/VxVersionRecord.h"

// The version record hand-over. Main thread only.

// Keeps `record` (a copy; the texts it points at live as long as the process).
void VxVersionSetup_init(VxVersionRecord record);
// The kept record, or null before VxVersionSetup_init.
const VxVersionRecord* VxVersion_getVersionInfo();
// Non-zero in prerelease builds: this build is a release unless a test says otherwise.
int VxVersion_showBuildNumber();

namespace vx {

class VersionSetup {
public:
    // The 112 bytes as the substrate received them.
    static std::array<unsigned char, sizeof(VxVersionRecord)> receivedBytes();
    static void setShowBuildNumberForTest(int show);
    static void resetForTest();
};

}  // namespace vx
