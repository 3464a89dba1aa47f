#pragma once

#include "vesk/xplat/api/vesk_log.h"

namespace fuzzsupport {

// The engine formats its log lines down to `level` (formatting what the input made is part of
// what a target exercises) and the lines go nowhere: printing them would only slow the fuzzer.
inline void discardEngineLogDownTo(vesk_log_level level) {
    veskSetLoggingLevel(level);
    veskSetLoggingCallback([](vesk_log_level, const char*, const char*, const char*, int, void*) {}, nullptr);
}

}  // namespace fuzzsupport
