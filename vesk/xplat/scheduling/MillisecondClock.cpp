#include "vesk/xplat/MillisecondClock.h"

#include "vesk/xplat/VESKUtils.h"

namespace vesk {

MillisecondClock wallClockMilliseconds() {
    return [] { return VESKUtils::getTime(); };
}

}  // namespace vesk
