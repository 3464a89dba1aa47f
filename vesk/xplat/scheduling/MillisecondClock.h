#pragma once

#include <cstdint>
#include <functional>

namespace vesk {

// A source of the current time in milliseconds. The scheduling classes read the time through one
// so that tests can drive it by hand; engines use the wall clock (VESKUtils::getTime).
using MillisecondClock = std::function<int64_t()>;

// The wall clock in milliseconds since 1970.
MillisecondClock wallClockMilliseconds();

// The steady clock in milliseconds from an unspecified start: for ages and deadlines, which must not
// follow the wall clock when it is set.
MillisecondClock steadyClockMilliseconds();

}  // namespace vesk
