#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a person would have seen or what a stand-in was asked to do, one line per event, for the
// tests to read and for a person to follow a headless run.
//
// A line is the event name followed by its fields, separated by tabs ("KrInit",
// "OrvexCrashReporterInitialize\t0\t0\t1\t1"). Tabs and line breaks inside a field are written as
// blanks so that a line always stays one record.
//
// Where it goes: appended to the file named by $VXSTANDIN_JOURNAL (opened for each line with
// O_APPEND, so a child process such as a relaunch script may append to the same file), echoed to
// stderr as "journal: <line>" when $VXSTANDIN_TRACE is "1", and kept in memory for in-process
// tests (linesForTest; a long run keeps only its latest lines there).
//
// Threads: record() may be called from any thread; lines are whole and in call order per thread.
class Journal {
public:
    static void record(std::string_view event, std::initializer_list<std::string_view> fields = {});
    static void recordFields(std::string_view event, const std::vector<std::string>& fields);

    // The lines recorded in this process so far, and a way to forget them between tests.
    static std::vector<std::string> linesForTest();
    static void clearForTest();

    // Reads a journal file into lines (no trailing newline); empty when the file does not exist.
    static std::vector<std::string> readFile(const std::string& path);
    // Splits one line into its event name and fields.
    static std::vector<std::string> split(const std::string& line);
};

}  // namespace platform
