#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "vesk/xplat/api/vesk_error.h"

namespace vesk {

// The text of an error code: the engine's own text for codes 0-45 that have one, "Platform
// Status" from VESK_ERROR_PLATFORM_BASE up, "Unrecognised vesk_error" for every other value. The
// texts are static and are the ones veskErrorString hands to clients.
const char* vesk_errorAsString(vesk_error code);
// The code means success.
bool isSuccess(vesk_error code);
// The code is a platform status passed through (VESK_ERROR_PLATFORM_BASE and above).
bool isPlatformError(vesk_error code);

// An engine failure: a code and a detail message. Held by shared pointer and never copied by the
// engine; the transfer that reports it stamps the time since the transfer began.
//
// Threads: made on one thread and handed on; the transfer sets the time difference before the
// error is shared, so no lock is needed.
class VeskError {
public:
    VeskError(vesk_error code, std::string message);

    static std::shared_ptr<VeskError> MakeShared(vesk_error code, std::string message);

    vesk_error getCode() const { return code; }
    const std::string& getMessage() const { return message; }
    int64_t getTimeDiff() const { return timeDiff; }
    // Milliseconds since the reporting transfer began.
    void setTimeDiff(long milliseconds) { timeDiff = milliseconds; }

    // "<code text>, <message>", and " t=<timeDiff>" for a time-out whose time difference is set.
    void shortFormat(std::ostream& out) const;
    std::string getShortFormattedString() const;

private:
    vesk_error code;
    std::string message;
    int64_t timeDiff = 0;
};

}  // namespace vesk
