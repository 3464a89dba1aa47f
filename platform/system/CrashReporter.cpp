/*
 * Keeps each crash-reporter start call in a process-wide list and journals its four integers as
 * text. The test accessors copy that list out or empty it.
 */
#include "platform/system/CrashReporter.h"

#include <string>

#include "platform/foundation/Journal.h"

namespace {

std::vector<std::array<int, 4>>& calls() {
    // Allocated once and never deleted, so the list is never destroyed at process exit.
    static auto* list = new std::vector<std::array<int, 4>>;
    return *list;
}

}  // namespace

void OrvexCrashReporterInitialize(int first, int second, int third, int fourth) {
    calls().push_back({first, second, third, fourth});
    platform::Journal::record("OrvexCrashReporterInitialize", {std::to_string(first), std::to_string(second),
                                                               std::to_string(third), std::to_string(fourth)});
}

namespace platform {

std::vector<std::array<int, 4>> CrashReporter::callsForTest() { return calls(); }

void CrashReporter::resetForTest() { calls().clear(); }

}  // namespace platform
