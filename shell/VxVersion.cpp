/*
 * Fills a zeroed VxVersionRecord with fixed version values and passes it to VxVersionSetup_init.
 * Text fields are set from literals, and the build identifier is copied into the record's own
 * character array.
 */
#include "shell/VxVersion.h"

#include <cstring>

#include "platform/vxsubstrate/VxVersionSetup.h"

namespace {

constexpr char kBuildIdentifier[] = "202208080927-8a575c91";
static_assert(sizeof(kBuildIdentifier) <= sizeof(VxVersionRecord::buildIdentifier),
              "the build identifier and its NUL must fit the record");

}  // namespace

extern "C" void VxVersion_init() {
    VxVersionRecord record;
    std::memset(&record, 0, sizeof record);  // every byte not set below, padding included, is zero
    // Copying sizeof bytes includes the terminating NUL, which the assertion above guarantees
    // fits.
    std::memcpy(record.buildIdentifier, kBuildIdentifier, sizeof kBuildIdentifier);
    record.versionText = "11.5";
    record.buildSerial = 160;
    record.frameworkVersion = "6.0";
    record.productName = "Tessaline";
    record.typeCode = "TSLN";
    record.formatVersion = "8.3";
    record.majorVersion = 11;
    record.minorVersion = 5;
    record.thirdVersion = 0;
    record.releaseStage = -1;
    record.betaNumber = 0;
    record.patchNumber = 0;
    VxVersionSetup_init(record);
}
