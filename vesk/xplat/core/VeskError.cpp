/*
 * Maps engine error codes to fixed texts through a table indexed by code, with platform statuses
 * and gaps in the numbering answered by two fallback texts. It also implements VeskError, a code
 * and message whose time difference only a time-out prints. The factory and the string formatter
 * both go through shortFormat, so an error's wording is built in one place.
 */
#include "vesk/xplat/core/VeskError.h"

#include <locale>
#include <sstream>
#include <utility>

namespace vesk {

namespace {

// Returned for negative codes, codes past the table and the table's null slots, e.g. 30 or 43.
constexpr const char* kUnrecognised = "Unrecognised vesk_error";
constexpr const char* kPlatformStatus = "Platform Status";

// Indexed by code; null where a code has no text.
constexpr const char* kTexts[] = {
    "Success",                                 // 0
    "Unknown Error",                           // 1
    "VESK Instance Not Initialised",           // 2
    "VESK Instance Released",                  // 3
    "Invalid Parameters",                      // 4
    "Cancelled",                               // 5
    "Not Implemented",                         // 6
    "Download Failed",                         // 7
    "Invalid HTTP Verb",                       // 8
    "Upload Failed to Read File",              // 9
    "Write Stream Failure",                    // 10
    "Read Stream Failure",                     // 11
    "Invalid Endpoint",                        // 12
    "Invalid Byte Range Requested",            // 13
    "Could Not Create Request Stream",         // 14
    "No URL For Request",                      // 15
    "Invalid Output File",                     // 16
    "No Request Body Callback Registered",     // 17
    "Invalid Input File",                      // 18
    "VESK Operation Error",                    // 19
    "Proxy Error",                             // 20
    "Unknown (Untrusted) Server Certificate",  // 21
    "No Completion Callback Registered",       // 22
    "No Error Callback Registered",            // 23
    "No Cancellation Callback Registered",     // 24
    "No Response Body Callback Registered",    // 25
    "No Content Length Callback Registered",   // 26
    "Not Enough Data",                         // 27
    "Too much Data",                           // 28
    "Timeout",                                 // 29
    nullptr,                                   // 30
    nullptr,                                   // 31
    "Network Error",                           // 32
    "Insufficient disk space",                 // 33
    "File was locked",                         // 34
    "Invalid file name",                       // 35
    "File not found",                          // 36
    "Parent folder does not exist",            // 37
    nullptr,                                   // 38
    nullptr,                                   // 39
    "Chunk failed with HTTP error",            // 40
    "Chunk retry failed with error",           // 41
    "No StatusLine Callback Registered",       // 42
    nullptr,                                   // 43
    "Finalise call failed",                    // 44
    "SQLite Operation",                        // 45
};
constexpr vesk_error kTextCount = static_cast<vesk_error>(sizeof(kTexts) / sizeof(kTexts[0]));
// Ties the table to exactly 46 entries, so an entry added or dropped fails the build instead of
// shifting every later text onto the wrong code.
static_assert(kTextCount == 46, "one entry per code from 0 to 45");

}  // namespace

const char* vesk_errorAsString(vesk_error code) {
    // Checked before the table, so platform codes, however large, never index it.
    if (isPlatformError(code)) {
        return kPlatformStatus;
    }
    // e.g. 7 gives "Download Failed", while 30 has a null slot and gives the unrecognised text.
    if (code < 0 || code >= kTextCount || kTexts[code] == nullptr) {
        return kUnrecognised;
    }
    return kTexts[code];
}

bool isSuccess(vesk_error code) { return code == VESK_ERROR_NONE; }

// Greater than base minus one is, for integers, the same as at or above the base.
bool isPlatformError(vesk_error code) { return code > VESK_ERROR_PLATFORM_BASE - 1; }

VeskError::VeskError(vesk_error code, std::string message) : code(code), message(std::move(message)) {}

// make_shared puts the object and its reference count in one allocation; the message is moved, not
// copied.
std::shared_ptr<VeskError> VeskError::MakeShared(vesk_error code, std::string message) {
    return std::make_shared<VeskError>(code, std::move(message));
}

void VeskError::shortFormat(std::ostream& out) const {
    out << vesk_errorAsString(code) << ", " << message;
    // The time difference is printed only for a time-out and only when set, e.g. message "read"
    // and 1500 ms give "<code text>, read t=1500".
    if (code == VESK_ERROR_TIMEOUT && timeDiff != 0) {
        out << " t=" << timeDiff;
    }
}

std::string VeskError::getShortFormattedString() const {
    std::stringstream out;
    // The classic locale keeps the number plain, so 12345 prints as 12345 and never with a
    // grouping separator from the process's global locale.
    out.imbue(std::locale::classic());
    shortFormat(out);
    return out.str();
}

}  // namespace vesk
