#include "vesk/xplat/scheduling/MillisecondClock.h"

#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {

MillisecondClock wallClockMilliseconds() {
    return [] { return VESKUtils::getTime(); };
}

}  // namespace vesk
