#pragma once

namespace platform {

// Wall-clock time as the platform counts it: seconds since the reference date, 2001-01-01
// 00:00:00 UTC.
class Date {
public:
    static constexpr double kReferenceDateUnixSeconds = 978307200.0;

    static double timeIntervalSinceReferenceDate();
};

}  // namespace platform
