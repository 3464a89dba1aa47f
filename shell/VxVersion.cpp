#include "shell/VxVersion.h"

#include <cstddef>
#include <cstring>

#include "platform/vxsubstrate/VxVersionSetup.h"

// The record crosses into the substrate by value, so its layout is part of the contract: checked
// here as well as where it is declared.
static_assert(sizeof(VxVersionRecord) == 112);
static_assert(offsetof(VxVersionRecord, buildIdentifier) == 0);
static_assert(sizeof(VxVersionRecord::buildIdentifier) == 32);
static_assert(offsetof(VxVersionRecord, versionText) == 32);
static_assert(offsetof(VxVersionRecord, buildSerial) == 40);
static_assert(offsetof(VxVersionRecord, reserved44) == 44);
static_assert(offsetof(VxVersionRecord, frameworkVersion) == 48);
static_assert(offsetof(VxVersionRecord, productName) == 56);
static_assert(offsetof(VxVersionRecord, typeCode) == 64);
static_assert(offsetof(VxVersionRecord, formatVersion) == 72);
static_assert(offsetof(VxVersionRecord, majorVersion) == 80);
static_assert(offsetof(VxVersionRecord, minorVersion) == 84);
static_assert(offsetof(VxVersionRecord, thirdVersion) == 88);
static_assert(offsetof(VxVersionRecord, reserved92) == 92);
static_assert(offsetof(VxVersionRecord, releaseStage) == 96);
static_assert(offsetof(VxVersionRecord, reserved100) == 100);
static_assert(offsetof(VxVersionRecord, betaNumber) == 104);
static_assert(offsetof(VxVersionRecord, patchNumber) == 108);

namespace {

constexpr char kBuildIdentifier[] = "202208080927-8a575c91";
static_assert(sizeof(kBuildIdentifier) <= sizeof(VxVersionRecord::buildIdentifier),
              "the build identifier and its NUL must fit the record");

}  // namespace

extern "C" void VxVersion_init() {
    VxVersionRecord record;
    std::memset(&record, 0, sizeof record);  // every byte not set below, padding included, is zero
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
