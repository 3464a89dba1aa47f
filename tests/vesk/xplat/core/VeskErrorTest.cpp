/*
 * Checks the text and predicates behind vesk error codes, and the short one-line form of VeskError
 * and VeskHTTPError. Most tests hold a table of cases and loop over it, with SCOPED_TRACE naming
 * the row so a failing expectation points to its case. The code table is tied to the numeric
 * values 0 to 45. The out-of-table cases probe the edges around it and the platform range from
 * 100000. The formatting tests check both the string getter and the stream form, once under a
 * swapped process locale that is restored before any check runs.
 */
#include "vesk/xplat/core/VeskError.h"

#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <sstream>
#include <string>

#include "vesk/xplat/core/VeskHTTPError.h"

namespace {

using vesk::VeskError;
using vesk::VeskHTTPError;

// Row i must hold code i, so the table lists every code from 0 to 45 in order. Codes whose
// expected text is "Unrecognised vesk_error", such as 39 or VESK_ERROR_NOT_CANCELLABLE, have no
// text of their own and give the same answer as an out-of-range code.
TEST(VeskErrorTest, EveryCodeHasItsText) {
    const struct {
        vesk_error code;
        const char* text;
    } cases[] = {
        {VESK_ERROR_NONE, "Success"},
        {VESK_ERROR_UNKNOWN, "Unknown Error"},
        {VESK_ERROR_INSTANCE_NOT_INITIALISED, "VESK Instance Not Initialised"},
        {VESK_ERROR_INSTANCE_RELEASED, "VESK Instance Released"},
        {VESK_ERROR_INVALID_PARAMETERS, "Invalid Parameters"},
        {VESK_ERROR_CANCELLED, "Cancelled"},
        {VESK_ERROR_NOT_IMPLEMENTED, "Not Implemented"},
        {VESK_ERROR_DOWNLOAD_FAILED, "Download Failed"},
        {VESK_ERROR_INVALID_HTTP_VERB, "Invalid HTTP Verb"},
        {VESK_ERROR_UPLOAD_FAILED_TO_READ_FILE, "Upload Failed to Read File"},
        {VESK_ERROR_WRITE_STREAM_FAILURE, "Write Stream Failure"},
        {VESK_ERROR_READ_STREAM_FAILURE, "Read Stream Failure"},
        {VESK_ERROR_INVALID_ENDPOINT, "Invalid Endpoint"},
        {VESK_ERROR_INVALID_BYTE_RANGE, "Invalid Byte Range Requested"},
        {VESK_ERROR_COULD_NOT_CREATE_REQUEST_STREAM, "Could Not Create Request Stream"},
        {VESK_ERROR_NO_URL_FOR_REQUEST, "No URL For Request"},
        {VESK_ERROR_INVALID_OUTPUT_FILE, "Invalid Output File"},
        {VESK_ERROR_NO_REQUEST_BODY_CALLBACK, "No Request Body Callback Registered"},
        {VESK_ERROR_INVALID_INPUT_FILE, "Invalid Input File"},
        {VESK_ERROR_OPERATION_ERROR, "VESK Operation Error"},
        {VESK_ERROR_PROXY, "Proxy Error"},
        {VESK_ERROR_UNTRUSTED_SERVER_CERTIFICATE, "Unknown (Untrusted) Server Certificate"},
        {VESK_ERROR_NO_COMPLETION_CALLBACK, "No Completion Callback Registered"},
        {VESK_ERROR_NO_ERROR_CALLBACK, "No Error Callback Registered"},
        {VESK_ERROR_NO_CANCELLATION_CALLBACK, "No Cancellation Callback Registered"},
        {VESK_ERROR_NO_RESPONSE_BODY_CALLBACK, "No Response Body Callback Registered"},
        {VESK_ERROR_NO_CONTENT_LENGTH_CALLBACK, "No Content Length Callback Registered"},
        {VESK_ERROR_NOT_ENOUGH_DATA, "Not Enough Data"},
        {VESK_ERROR_TOO_MUCH_DATA, "Too much Data"},
        {VESK_ERROR_TIMEOUT, "Timeout"},
        {VESK_ERROR_RESUME_FAILED, "Unrecognised vesk_error"},
        {VESK_ERROR_FILE_MODIFIED_DURING_UPLOAD, "Unrecognised vesk_error"},
        {VESK_ERROR_NETWORK, "Network Error"},
        {VESK_ERROR_INSUFFICIENT_DISK_SPACE, "Insufficient disk space"},
        {VESK_ERROR_FILE_LOCKED, "File was locked"},
        {VESK_ERROR_INVALID_FILE_NAME, "Invalid file name"},
        {VESK_ERROR_FILE_NOT_FOUND, "File not found"},
        {VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST, "Parent folder does not exist"},
        {VESK_ERROR_NOT_CANCELLABLE, "Unrecognised vesk_error"},
        {39, "Unrecognised vesk_error"},
        {VESK_ERROR_CHUNK_HTTP_ERROR, "Chunk failed with HTTP error"},
        {VESK_ERROR_CHUNK_RETRY_FAILED, "Chunk retry failed with error"},
        {VESK_ERROR_NO_STATUS_LINE_CALLBACK, "No StatusLine Callback Registered"},
        {VESK_ERROR_TRANSFER_NOT_ACCEPTED, "Unrecognised vesk_error"},
        {VESK_ERROR_FINALISE_FAILED, "Finalise call failed"},
        {VESK_ERROR_SQLITE_OPERATION, "SQLite Operation"},
    };
    // Checked before the loop, so adding or dropping a row stops the test here rather than
    // misreporting every later row as a wrong code.
    ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), 46u) << "one row per code from 0 to 45";
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(cases[i].code);
        // Ties table position to enum value: a code inserted into the enum makes every later row
        // fail here.
        EXPECT_EQ(cases[i].code, static_cast<vesk_error>(i));
        EXPECT_STREQ(vesk::vesk_errorAsString(cases[i].code), cases[i].text);
    }
}

// Probes both sides of each boundary: 46 is the first value past the table, 99999 the last below
// the platform range, and 100000 the first in it, which reads "Platform Status" up to INT32_MAX;
// negatives down to INT32_MIN are unrecognised.
TEST(VeskErrorTest, CodesOutsideTheTableReadUnrecognisedOrPlatformStatus) {
    const struct {
        vesk_error code;
        const char* text;
    } cases[] = {
        {-1, "Unrecognised vesk_error"}, {INT32_MIN, "Unrecognised vesk_error"},
        {46, "Unrecognised vesk_error"}, {99999, "Unrecognised vesk_error"},
        {100000, "Platform Status"},     {100001, "Platform Status"},
        {100054, "Platform Status"},     {INT32_MAX, "Platform Status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(vesk::vesk_errorAsString(c.code), c.text);
    }
}

// Only 0 counts as success, and platform errors are exactly the values from 100000 up, so a
// negative code, even INT32_MIN, is neither.
TEST(VeskErrorTest, SuccessAndPlatformPredicates) {
    const struct {
        vesk_error code;
        bool success;
        bool platform;
    } cases[] = {
        {0, true, false},      {1, false, false},     {-1, false, false},       {99999, false, false},
        {100000, false, true}, {100001, false, true}, {INT32_MAX, false, true}, {INT32_MIN, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(vesk::isSuccess(c.code), c.success);
        EXPECT_EQ(vesk::isPlatformError(c.code), c.platform);
    }
}

// The suffix " t=<timeDiff>" appears only for VESK_ERROR_TIMEOUT with a non-zero time difference:
// 30012 gives "Timeout, Request Timed Out t=30012", -5 still prints, 0 prints nothing, and a
// download failure with 1234 ignores the time. The ", " separator stays even for an empty message.
TEST(VeskErrorTest, ShortFormatAddsTimeOnlyForATimedTimeout) {
    const struct {
        const char* name;
        vesk_error code;
        std::string message;
        long timeDiff;
        const char* expected;
    } cases[] = {
        {"timeout with time", VESK_ERROR_TIMEOUT, "Request Timed Out", 30012, "Timeout, Request Timed Out t=30012"},
        {"timeout without time", VESK_ERROR_TIMEOUT, "Request Timed Out", 0, "Timeout, Request Timed Out"},
        {"negative time", VESK_ERROR_TIMEOUT, "x", -5, "Timeout, x t=-5"},
        {"other code with time", VESK_ERROR_DOWNLOAD_FAILED, "boom", 1234, "Download Failed, boom"},
        {"empty message keeps separator", VESK_ERROR_CANCELLED, "", 0, "Cancelled, "},
        {"code without text", VESK_ERROR_NOT_CANCELLABLE, "late", 0, "Unrecognised vesk_error, late"},
        {"platform status", 100054, "reset", 0, "Platform Status, reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh error per row, so the time set for one row cannot carry into the next.
        auto error = VeskError::MakeShared(c.code, c.message);
        error->setTimeDiff(c.timeDiff);
        // The string getter and the stream form must agree character for character.
        EXPECT_EQ(error->getShortFormattedString(), c.expected);
        std::stringstream out;
        error->shortFormat(out);
        EXPECT_EQ(out.str(), c.expected);
        EXPECT_EQ(error->getCode(), c.code);
    }
}

// A new error starts at time difference 0, which by the table above means a timeout prints no time
// suffix.
TEST(VeskErrorTest, NewErrorHasNoTimeDifference) {
    auto error = VeskError::MakeShared(VESK_ERROR_TIMEOUT, "m");
    EXPECT_EQ(error->getTimeDiff(), 0);
    EXPECT_EQ(error->getMessage(), "m");
}

// A process locale with digit grouping must not turn "t=30012" into "t=30,012".
TEST(VeskErrorTest, ShortTextIgnoresTheGlobalLocale) {
    // Groups digits in threes with a comma, so any number streamed under the global locale would
    // show as 30,012 or 40,400.
    struct Grouping : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }
        std::string do_grouping() const override { return "\3"; }
    };
    // std::locale::global returns the locale it replaces, and the new locale takes ownership of
    // the facet made with new; both strings are built before it is restored, and the checks run
    // after, so no grouping locale reaches later tests.
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    auto error = VeskError::MakeShared(VESK_ERROR_TIMEOUT, "m");
    error->setTimeDiff(30012);
    // A five-digit status, so grouping would visibly change the HTTP form as well.
    auto http = VeskHTTPError::MakeShared(40400, "m");
    const std::string text = error->getShortFormattedString();
    const std::string httpText = http->getShortFormattedString();
    std::locale::global(saved);
    EXPECT_EQ(text, "Timeout, m t=30012");
    EXPECT_EQ(httpText, "40400, m");
}

// The body is stored and read back, but the short form holds only "status, message". A fresh error
// has an empty body, and status -1 with an empty message still prints "-1, ".
TEST(VeskErrorTest, HttpErrorShortFormatLeavesTheBodyOut) {
    auto error = VeskHTTPError::MakeShared(404, "Not Found");
    EXPECT_EQ(error->getResponseBody(), "");
    error->setResponseBody("<html>secret body</html>");
    EXPECT_EQ(error->getHTTPStatus(), 404);
    EXPECT_EQ(error->getResponseBody(), "<html>secret body</html>");
    EXPECT_EQ(error->getShortFormattedString(), "404, Not Found");
    EXPECT_EQ(VeskHTTPError::MakeShared(-1, "")->getShortFormattedString(), "-1, ");
}

}  // namespace
