/*
 * Keeps the version record handed over at start-up, both as a typed copy and as its raw bytes, and
 * journals each named field. The accessors read this state back, and tests can reset it.
 */
#include "platform/vxsubstrate/VxVersionSetup.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/foundation/Journal.h"

namespace {

// Main thread only.
struct VersionState {
    // Empty until VxVersionSetup_init, which lets VxVersion_getVersionInfo return null.
    std::optional<VxVersionRecord> record;
    // A raw copy, so tests can compare every byte, reserved and padding included.
    std::array<unsigned char, sizeof(VxVersionRecord)> bytes{};
    int showBuildNumber = 0;
};

VersionState& version() {
    static VersionState s;
    return s;
}

// A null text pointer is journaled as "(null)".
std::string text(const char* s) { return s != nullptr ? s : "(null)"; }

}  // namespace

void VxVersionSetup_init(VxVersionRecord record) {
    VersionState& v = version();
    std::memcpy(v.bytes.data(), &record, sizeof record);
    // A later call replaces both copies.
    v.record = record;
    // The build identifier is read only up to its 32 bytes, even without a NUL.
    std::string build(record.buildIdentifier, strnlen(record.buildIdentifier, sizeof record.buildIdentifier));
    platform::Journal::recordFields(
        "VxVersionSetup_init",
        {build, text(record.versionText), std::to_string(record.buildSerial), text(record.frameworkVersion),
         text(record.productName), text(record.typeCode), text(record.formatVersion),
         std::to_string(record.majorVersion), std::to_string(record.minorVersion), std::to_string(record.thirdVersion),
         std::to_string(record.releaseStage), std::to_string(record.betaNumber), std::to_string(record.patchNumber)});
}

const VxVersionRecord* VxVersion_getVersionInfo() {
    const auto& r = version().record;
    return r ? &*r : nullptr;
}

// 0 unless a test set it.
int VxVersion_showBuildNumber() { return version().showBuildNumber; }

namespace vx {

std::array<unsigned char, sizeof(VxVersionRecord)> VersionSetup::receivedBytes() { return version().bytes; }

void VersionSetup::setShowBuildNumberForTest(int show) { version().showBuildNumber = show; }

void VersionSetup::resetForTest() { version() = VersionState{}; }

}  // namespace vx
