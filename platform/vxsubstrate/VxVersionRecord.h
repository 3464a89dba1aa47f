#pragma once

#include <cstddef>
#include <cstdint>

// The application's version record, handed to the substrate by value at start-up. Its layout is
// fixed (112 bytes): the application fills it and the substrate reads it back, so the offsets are
// checked below. Every byte not named here is zero; the text pointers point at text that lives as
// long as the process.
struct VxVersionRecord {
    char buildIdentifier[32];      // 0: NUL-terminated, zero-filled ("202208080927-8a575c91")
    const char* versionText;       // 32: "11.5"
    int32_t buildSerial;           // 40: 160
    int32_t reserved44;            // 44
    const char* frameworkVersion;  // 48: "6.0"
    const char* productName;       // 56: "Tessaline"
    const char* typeCode;          // 64: four-character type code, "TSLN"
    const char* formatVersion;     // 72: "8.3"
    int32_t majorVersion;          // 80
    int32_t minorVersion;          // 84
    int32_t thirdVersion;          // 88
    int32_t reserved92;            // 92
    int32_t releaseStage;          // 96: -1
    int32_t reserved100;           // 100
    int32_t betaNumber;            // 104
    int32_t patchNumber;           // 108
};

static_assert(sizeof(VxVersionRecord) == 112);
static_assert(offsetof(VxVersionRecord, buildIdentifier) == 0);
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
