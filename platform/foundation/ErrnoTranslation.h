#pragma once

#include <map>
#include <string>

#include "platform/foundation/Error.h"

namespace platform {

// User-info key of a resolver failure in the CFNetwork domain (CurlErrorTranslation::kHostUnknown):
// the resolver's code in the platform numbering, as decimal text.
inline constexpr const char* kCFGetAddrInfoFailureKey = "kCFGetAddrInfoFailureKey";

// Codes of the POSIX domain use the platform's errno numbering (ECONNRESET 54, ECONNREFUSED 61,
// ...), which clients see as engine codes (VESK_ERROR_PLATFORM_BASE + code) and which decides what
// counts as a network error. Linux numbers differ above 34, so every errno is translated by name
// here and nowhere else. An errno the platform does not have becomes kLinuxOnlyErrnoBase + the
// Linux number, so it can never be mistaken for a different platform error.
inline constexpr long kLinuxOnlyErrnoBase = 1000;
long posixCodeFromErrno(int linuxErrno);

// The resolver's failure code (getaddrinfo's EAI_*) in the platform numbering (EAI_AGAIN 2,
// EAI_NONAME 8, ...). An unknown code becomes kLinuxOnlyErrnoBase + its absolute value.
long addrInfoFailureFromEai(int linuxEaiCode);

// A POSIX-domain error for a Linux errno, translated.
Error posixError(int linuxErrno, std::map<std::string, std::string> userInfo = {});

}  // namespace platform
