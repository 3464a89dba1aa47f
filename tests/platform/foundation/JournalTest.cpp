/*
 * Tests the journal: every record is kept in memory, and while VXSTANDIN_JOURNAL names a file each
 * record is also appended there as one tab-separated line, which readFile and split turn back into
 * lines and fields.
 */
#include "platform/foundation/Journal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace platform {
namespace {

TEST(JournalTest, LinesStayOneRecordAndAppendToTheNamedFile) {
    testsupport::TempDir dir;
    const std::string path = (dir / "journal.tsv").string();
    ::setenv("VXSTANDIN_JOURNAL", path.c_str(), 1);
    // Clearing first keeps records from earlier tests out of the count of four checked below.
    Journal::clearForTest();
    Journal::record("KrInit");
    Journal::record("defaults", {"set", "Key", "two\tfields\nand a line"});
    Journal::recordFields("empty", {""});
    ::unsetenv("VXSTANDIN_JOURNAL");
    Journal::record("not in the file");

    // The tab and line feed inside the last field each became one space, so a field can never
    // split a record; a lone empty field still leaves its separating tab.
    const std::vector<std::string> expected{"KrInit", "defaults\tset\tKey\ttwo fields and a line", "empty\t"};
    EXPECT_EQ(Journal::readFile(path), expected);
    auto memory = Journal::linesForTest();
    ASSERT_EQ(memory.size(), 4u);
    EXPECT_EQ(memory.back(), "not in the file");
    EXPECT_EQ(Journal::split(expected[1]),
              (std::vector<std::string>{"defaults", "set", "Key", "two fields and a line"}));
    EXPECT_EQ(Journal::split("empty\t"), (std::vector<std::string>{"empty", ""}));
    // A file that does not exist reads as no lines rather than failing.
    EXPECT_TRUE(Journal::readFile((dir / "missing").string()).empty());
}

}  // namespace
}  // namespace platform
