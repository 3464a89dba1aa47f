/*
 * Checks ZipStreamHandler::statusText against a table of zlib status codes. Codes -6 to -1 and 2
 * get fixed texts. Any other code, including 0, gets an unknown-status text naming the number. A
 * given message is appended after the word "Message".
 */
#include "vesk/xplat/ZipStreamHandler.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(ZipStreamHandlerTest, StatusTexts) {
    struct Row {
        int status;
        const char* message;
        const char* text;
    };
    const Row rows[] = {
        {-6, nullptr, "Version Error."},
        {-5, nullptr, "Buffer Error."},
        {-4, nullptr, "Memory Error."},
        {-3, nullptr, "Data Error."},
        {-2, nullptr, "Stream Error."},
        {-1, nullptr, "Error."},
        {2, nullptr, "Dictionary Needed."},
        {0, nullptr, "Unknown zlib status: 0."},
        {-7, nullptr, "Unknown zlib status: -7."},
        {-3, "invalid block type", "Data Error. Message invalid block type"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ZipStreamHandler::statusText(row.status, row.message), row.text);
    }
}

}  // namespace
}  // namespace vesk
