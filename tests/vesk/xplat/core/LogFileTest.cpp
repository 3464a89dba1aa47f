/*
 * Tests the process-wide LogFile singleton and the C logging entry points that drive it. SetUp and
 * TearDown reset the singleton, and SetUp installs a clock that returns now_, so file names, line
 * stamps, day rollover and retention pruning all follow the times a test sets. A message goes
 * either to the client callback, which receives its level, text, function, file, line and context,
 * or, when no callback is set, to a per-day file built from the prefix and the local date in the
 * folder given at initialisation. Initialisations are counted: the last close ends the log. An
 * options file in the log folder can override the level and retention. Static helpers for level
 * names, options text and wildcard matching are checked directly.
 */
#include "vesk/xplat/core/LogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace {

using vesk::LogFile;
using Clock = std::chrono::system_clock;

// Binary mode keeps line ends exactly as written, so whole-file comparisons see the real bytes.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using testsupport::writeWholeFile;

// A local time, as the log file names and stamps are made in local time.
Clock::time_point localTime(int year, int month, int day, int hour, int minute, int second, int millisecond = 0) {
    // Zero-initialising clears every field before the date and time parts are set.
    struct tm parts {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 lets mktime work out daylight saving, so the result is the intended local wall-clock
    // time.
    parts.tm_isdst = -1;
    // mktime works in whole seconds, so the milliseconds are added afterwards; for example
    // 10:11:12 plus 345 ms.
    return Clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(millisecond);
}

void setModificationTime(const std::filesystem::path& path, Clock::time_point when) {
    // times[0] is the access time and times[1] the modification time; both get the same whole
    // second, with zero nanoseconds.
    struct timespec times[2] = {};
    times[0].tv_sec = Clock::to_time_t(when);
    times[1].tv_sec = Clock::to_time_t(when);
    // Flag 0 follows symbolic links. An ASSERT failure here returns only from this helper, not
    // from the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Holds copies of the strings, because the callback's pointers are not used after the callback
// returns.
struct Received {
    vesk_log_level level;
    std::string message;
    std::string function;
    std::string file;
    int line;
    void* context;
};

// Records what the logging callback receives; the context is the recorder itself.
struct CallbackRecorder {
    std::mutex mutex;
    std::vector<Received> received;

    static void callback(vesk_log_level level, const char* message, const char* function, const char* file, int line,
                         void* context) {
        // The context is whatever pointer was registered alongside the callback; the tests always
        // register the recorder itself.
        auto* self = static_cast<CallbackRecorder*>(context);
        // The lock lets callbacks arriving on several threads append safely.
        std::lock_guard<std::mutex> lock(self->mutex);
        // A null function or file becomes an empty string, because std::string cannot be built
        // from a null pointer.
        self->received.push_back({level, message, function ? function : "", file ? file : "", line, context});
    }
};

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFile::instance().resetForTest();
        now_ = localTime(2025, 3, 7, 10, 11, 12, 345);
        // The lambda reads now_ on each call, so a test moves time simply by assigning to now_.
        LogFile::instance().setClockForTest([this] { return now_; });
    }
    void TearDown() override { LogFile::instance().resetForTest(); }

    std::string folder() const { return dir_.str(); }
    // Log files are named prefix, dash, day, ".log" inside the temporary folder.
    std::filesystem::path logPath(const std::string& day) const { return dir_ / ("vesk-" + day + ".log"); }
    void initLog(unsigned retention = 3, vesk_log_level level = VESK_LOG_LEVEL_WARN) {
        // The final false leaves file logging on; DisabledFileLoggingStillFeedsTheCallback passes
        // true instead.
        veskInitLog(folder().c_str(), "vesk", level, retention, false);
    }

    testsupport::TempDir dir_;
    Clock::time_point now_;
};

TEST_F(LogFileTest, LevelTextsCoverEveryLevelAndUndefinedAbove) {
    const struct {
        int32_t level;
        const char* text;
    } rows[] = {{0, "ALWAYS"}, {1, "CRITICAL"}, {2, "ERROR"}, {3, "WARN"},      {4, "INFO"},
                {5, "DEBUG"},  {6, "TRACE"},    {7, "NONE"},  {8, "UNDEFINED"}, {-1, "UNDEFINED"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        // Levels 0 to 7 have names; anything above 7, and anything negative, reads as UNDEFINED.
        EXPECT_STREQ(LogFile::vesk_log_levelAsString(static_cast<vesk_log_level>(row.level)), row.text);
    }
}

TEST_F(LogFileTest, LevelDecidesWhichMessagesAreWanted) {
    const struct {
        const char* name;
        int32_t set;     // handed to veskSetLoggingLevel
        int32_t stored;  // what the log keeps
        int32_t asked;   // veskIsLogLevelEnabled argument
        bool enabled;
    } rows[] = {
        {"none silences always", 7, 7, 0, false},
        {"trace wants trace", 6, 6, 6, true},
        {"trace does not want none", 6, 6, 7, false},
        {"warn wants error", 3, 3, 2, true},
        {"warn wants warn", 3, 3, 3, true},
        {"warn does not want info", 3, 3, 4, false},
        {"always wants always", 0, 0, 0, true},
        {"always does not want critical", 0, 0, 1, false},
        {"twelve is stored as none", 12, 7, 0, false},
        {"negative is stored as none", -1, 7, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        veskSetLoggingLevel(static_cast<vesk_log_level>(row.set));
        EXPECT_EQ(LogFile::instance().getLevel(), row.stored);
        EXPECT_EQ(veskIsLogLevelEnabled(static_cast<vesk_log_level>(row.asked)), row.enabled);
    }
}

TEST_F(LogFileTest, OptionsTextSetsAtMostOneValuePerBlock) {
    // The level text plus kOptionsBlockSize minus 7 spaces fills the first block exactly, so
    // "retain=10" begins the second block.
    const std::string padded = "level=6" + std::string(LogFile::kOptionsBlockSize - 7, ' ');
    const struct {
        const char* name;
        std::string text;
        uint32_t level;
        uint32_t retention;
    } rows[] = {
        {"level six", "level=6\n", 6, 3},
        {"retain ten", "retain=10\n", 8, 10},
        {"level first wins the block", "level=6\nretain=10\n", 6, 3},
        {"retain first wins the block", "retain=10\nlevel=6\n", 8, 10},
        {"not a number reads as zero", "level=abc\n", 0, 3},
        {"equals as last byte is ignored", "level=", 8, 3},
        {"leading blanks are skipped", "level=   5", 5, 3},
        {"sign is not a digit", "level=+5", 0, 3},
        {"key inside another word", "xlevelx=2", 2, 3},
        {"key after the first equals does not count", "a=1 level=2", 8, 3},
        {"keys are case-sensitive", "LEVEL=2", 8, 3},
        {"empty text", "", 8, 3},
        {"huge retention saturates", "retain=99999999999999999999", 8, 4294967295u},
        {"equals then a line feed reads as zero", "level=\n", 0, 3},
        {"second block is read", padded + "retain=10", 6, 10},
        {"a block without a key ends the reading", std::string(LogFile::kOptionsBlockSize, ' ') + "level=6", 8, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogFile::Options options;
        // Retention starts at 3 and the level keeps the Options default, which the rows show is 8,
        // so any row that leaves them untouched expects 8 and 3.
        options.retentionDays = 3;
        // The text is read in blocks of kOptionsBlockSize bytes, and each block yields at most one
        // value. The key is whatever comes before the block's first '=' and only has to contain
        // "level" or "retain" (case-sensitive). The value skips blanks and reads digits; no digits
        // reads as 0, but a block ending right at '=' is ignored.
        LogFile::readOptions(row.text, options);
        EXPECT_EQ(options.level, row.level);
        EXPECT_EQ(options.retentionDays, row.retention);
    }
}

TEST_F(LogFileTest, OptionsFileInTheLogFolderSetsTheLevel) {
    const struct {
        const char* name;
        const char* content;  // null: no options file
        vesk_log_level given;
        int32_t level;
    } rows[] = {
        {"no file keeps the caller's level", nullptr, VESK_LOG_LEVEL_WARN, 3},
        {"level=6 sets trace", "level=6\n", VESK_LOG_LEVEL_WARN, 6},
        {"level=abc sets always", "level=abc\n", VESK_LOG_LEVEL_WARN, 0},
        {"level= alone is ignored", "level=", VESK_LOG_LEVEL_INFO, 4},
        {"a file level of 8 or more is ignored", "level=8", VESK_LOG_LEVEL_DEBUG, 5},
        {"the caller's level is clamped to none", nullptr, static_cast<vesk_log_level>(40), 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogFile::instance().resetForTest();
        // Removing the previous row's file means each row starts with only its own options file,
        // or none.
        std::filesystem::remove(dir_ / LogFile::kOptionsFileName);
        if (row.content != nullptr) {
            writeWholeFile(dir_ / LogFile::kOptionsFileName, row.content);
        }
        EXPECT_TRUE(LogFile::instance().init(folder(), "vesk", row.given, 3));
        EXPECT_EQ(LogFile::instance().getLevel(), row.level);
    }
}

TEST_F(LogFileTest, LineCarriesStampLevelAndMessage) {
    initLog();
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_ERROR, "transfer %d failed: %s", 7, "reset");
    const std::string content = readFile(logPath("2025-03-07"));
    // Initialisation writes "VESK Logging Started" at ALWAYS first. Each line is
    // hours:minutes:seconds:milliseconds, the bracketed level, a tab, then the message.
    EXPECT_EQ(content,
              "10:11:12:345 [ALWAYS]\tVESK Logging Started\n"
              "10:11:12:345 [ERROR]\ttransfer 7 failed: reset\n");
}

TEST_F(LogFileTest, MessagesOnTwoLocalDaysGoToTwoFiles) {
    initLog();
    // One millisecond before local midnight and then midnight exactly: the two messages must land
    // in different day files, and the current file name follows the later day.
    now_ = localTime(2025, 3, 7, 23, 59, 59, 999);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "last of the day");
    now_ = localTime(2025, 3, 8, 0, 0, 0, 0);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "first of the next");
    EXPECT_NE(readFile(logPath("2025-03-07")).find("23:59:59:999 [WARN]\tlast of the day\n"), std::string::npos);
    EXPECT_EQ(readFile(logPath("2025-03-08")), "00:00:00:000 [WARN]\tfirst of the next\n");
    EXPECT_EQ(LogFile::instance().currentFileNameForTest(), "vesk-2025-03-08.log");
}

TEST_F(LogFileTest, FirstMessageOfANewDayPrunesFilesOlderThanTheRetention) {
    const auto nextDay = localTime(2025, 3, 8, 0, 0, 1);
    // The cutoff is the new day's time minus 3 × 24 hours. A file modified strictly before it is
    // removed; one modified exactly at it is kept.
    const auto cutoff = nextDay - std::chrono::hours(24 * 3);
    const struct {
        const char* name;
        Clock::time_point modified;
        bool kept;
    } rows[] = {
        {"vesk-2025-03-01.log", cutoff - std::chrono::seconds(1), false},
        {"vesk-2025-03-05.log", cutoff, true},
        {"vesk-2025-03-06.log", cutoff + std::chrono::seconds(1), true},
        {"vesk-old-name-x.log", cutoff - std::chrono::hours(100), false},
        {"Vesk-2025-03-01.log", cutoff - std::chrono::hours(100), true},
        {"other-2025-03-01.log", cutoff - std::chrono::hours(100), true},
        {"vesk-2025-03-01.txt", cutoff - std::chrono::hours(100), true},
        {"vesk-2025-03.log", cutoff - std::chrono::hours(100), true},
    };
    for (const auto& row : rows) {
        writeWholeFile(dir_ / row.name, "old\n");
        setModificationTime(dir_ / row.name, row.modified);
    }
    initLog(3);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "day one");  // day one's rotation prunes by day one
    now_ = nextDay;
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "day two");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(std::filesystem::exists(dir_ / row.name), row.kept);
    }
}

TEST_F(LogFileTest, RetentionFromTheOptionsFileDecidesPruning) {
    // Retention 10 from the file overrides the caller's 3, so the file 9 days old survives and the
    // one 11 days old is pruned.
    writeWholeFile(dir_ / LogFile::kOptionsFileName, "retain=10\n");
    writeWholeFile(dir_ / "vesk-2025-02-28.log", "old\n");
    setModificationTime(dir_ / "vesk-2025-02-28.log", now_ - std::chrono::hours(24 * 9));
    writeWholeFile(dir_ / "vesk-2025-02-20.log", "old\n");
    setModificationTime(dir_ / "vesk-2025-02-20.log", now_ - std::chrono::hours(24 * 11));
    initLog(3);
    // The first message opens the day's file; that rotation is what prunes.
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "rotate");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "vesk-2025-02-28.log"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "vesk-2025-02-20.log"));
}

TEST_F(LogFileTest, LongMessageIsCutForTheCallbackAndWholeInTheFile) {
    const std::string longText(3000, 'x');
    CallbackRecorder recorder;
    initLog();
    veskSetLoggingCallback(&CallbackRecorder::callback, &recorder);
    veskLog("send", "Send.cpp", 42, VESK_LOG_LEVEL_ERROR, "%s", longText.c_str());
    ASSERT_EQ(recorder.received.size(), 1u);
    // The callback gets the first 2047 characters of the 3000-character message.
    EXPECT_EQ(recorder.received[0].message, longText.substr(0, 2047));
    EXPECT_EQ(recorder.received[0].level, VESK_LOG_LEVEL_ERROR);
    EXPECT_EQ(recorder.received[0].function, "send");
    EXPECT_EQ(recorder.received[0].file, "Send.cpp");
    EXPECT_EQ(recorder.received[0].line, 42);
    EXPECT_EQ(recorder.received[0].context, &recorder);

    veskSetLoggingCallback(nullptr, nullptr);
    veskLog("send", "Send.cpp", 42, VESK_LOG_LEVEL_ERROR, "%s", longText.c_str());
    // With the callback removed, the same message reaches the file whole.
    EXPECT_NE(readFile(logPath("2025-03-07")).find("[ERROR]\t" + longText + "\n"), std::string::npos);
}

TEST_F(LogFileTest, CallbackTakesMessagesAwayFromTheFile) {
    CallbackRecorder recorder;
    // Registering the callback before initialisation means even the start notice goes to it.
    veskSetLoggingCallback(&CallbackRecorder::callback, &recorder);
    initLog();
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "to the callback");
    ASSERT_EQ(recorder.received.size(), 2u);
    EXPECT_EQ(recorder.received[0].message, "VESK Logging Started");
    EXPECT_EQ(recorder.received[1].message, "to the callback");
    // No file is created: a callback takes the place of the file instead of adding to it.
    EXPECT_FALSE(std::filesystem::exists(logPath("2025-03-07")));
}

TEST_F(LogFileTest, CallbackMayLogItself) {
    static int depth = 0;
    static std::vector<std::string> seen;
    seen.clear();
    auto reentrant = [](vesk_log_level, const char* message, const char*, const char*, int, void*) {
        seen.push_back(message);
        // The static depth allows exactly one nested log call, so the callback cannot recurse
        // without end.
        if (depth++ == 0) {
            veskLog("inner", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "from inside");
        }
    };
    veskSetLoggingCallback(reentrant, nullptr);
    veskLog("outer", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "outside");
    // The nested message arrives after the outer one has been recorded, and both are delivered.
    EXPECT_EQ(seen, (std::vector<std::string>{"outside", "from inside"}));
}

TEST_F(LogFileTest, DisabledFileLoggingStillFeedsTheCallback) {
    // The final true turns off file logging; the rows below show this call is not counted.
    veskInitLog(folder().c_str(), "vesk", VESK_LOG_LEVEL_WARN, 3, true);
    initLog();  // another engine's initialisation does not turn file logging back on
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "dropped");
    CallbackRecorder recorder;
    veskSetLoggingCallback(&CallbackRecorder::callback, &recorder);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "delivered");
    EXPECT_FALSE(std::filesystem::exists(logPath("2025-03-07")));
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0].message, "delivered");
    EXPECT_TRUE(LogFile::instance().isDisabled());
    EXPECT_EQ(LogFile::instance().initCountForTest(), 1);  // the disabling call counted nothing
}

// The log is shared by a count: the first initialisation sets it up, later ones only count (and
// leave a notice), and the teardown that brings the count to zero closes the file and drops the
// callback, whichever engine it belongs to.
TEST_F(LogFileTest, InitialisationsAreCountedAndTheLastCloseEndsTheLog) {
    // A second initialisation with another folder, prefix, level and retention only raises the
    // count. The level stays WARN, the other folder stays empty, and a notice naming the ignored
    // settings goes to the first log.
    testsupport::TempDir other;
    initLog(3);
    veskInitLog(other.str().c_str(), "other", VESK_LOG_LEVEL_TRACE, 9, false);
    EXPECT_EQ(LogFile::instance().initCountForTest(), 2);
    EXPECT_EQ(LogFile::instance().getLevel(), VESK_LOG_LEVEL_WARN);
    EXPECT_TRUE(std::filesystem::is_empty(other.path()));
    const std::string notice =
        "[WARN]\tIgnoring attempt to reinit logging to " + other.str() + "/other at level 6 retaining 9 days of logs\n";
    EXPECT_NE(readFile(logPath("2025-03-07")).find(notice), std::string::npos);

    // The first close only lowers the count from 2 to 1, so the file still takes messages.
    veskCloseLog();
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "still open after one close");
    EXPECT_NE(readFile(logPath("2025-03-07")).find("still open after one close"), std::string::npos);

    CallbackRecorder recorder;
    veskSetLoggingCallback(&CallbackRecorder::callback, &recorder);
    // This close brings the count to 0. It drops the callback registered just before and stops
    // file output.
    veskCloseLog();
    EXPECT_EQ(LogFile::instance().initCountForTest(), 0);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "after the last close");
    EXPECT_TRUE(recorder.received.empty()) << "the last close removes the callback";
    EXPECT_EQ(readFile(logPath("2025-03-07")).find("after the last close"), std::string::npos);
}

TEST_F(LogFileTest, ReinitNoticeOnlyAtWarnOrFiner) {
    CallbackRecorder recorder;
    veskSetLoggingCallback(&CallbackRecorder::callback, &recorder);
    initLog(3, VESK_LOG_LEVEL_ERROR);
    // Clears the start notice, so only notices from the reinitialisations below are counted.
    recorder.received.clear();
    initLog(3, VESK_LOG_LEVEL_ERROR);
    // The notice is logged at WARN, so with the level at ERROR it is dropped.
    EXPECT_TRUE(recorder.received.empty());
    veskSetLoggingLevel(VESK_LOG_LEVEL_WARN);
    initLog(3);
    ASSERT_EQ(recorder.received.size(), 1u);
    EXPECT_EQ(recorder.received[0].level, VESK_LOG_LEVEL_WARN);
}

// The log cannot tell whose close it is: one that no initialisation matched ends the run of those
// that did (so an engine closes the log only when it counted an initialisation).
TEST_F(LogFileTest, UnmatchedCloseEndsTheSharedLog) {
    initLog();
    veskInitLog(nullptr, nullptr, VESK_LOG_LEVEL_WARN, 3, true);  // counts nothing
    CallbackRecorder recorder;
    veskSetLoggingCallback(&CallbackRecorder::callback, &recorder);
    veskCloseLog();  // unmatched
    EXPECT_EQ(LogFile::instance().initCountForTest(), 0);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "lost");
    EXPECT_TRUE(recorder.received.empty());
    veskCloseLog();  // the first initialisation's close: nothing left to close, the count stays at 0
    EXPECT_EQ(LogFile::instance().initCountForTest(), 0);
    // Once the count is 0, a new initialisation is accepted again.
    EXPECT_TRUE(LogFile::instance().init(folder(), "vesk", VESK_LOG_LEVEL_WARN, 3));
}

TEST_F(LogFileTest, LogFileIsPrivateToItsOwner) {
    // A umask of 0 means the file modes come only from what the log asks for.
    const mode_t previous = ::umask(0);
    writeWholeFile(logPath("2025-03-06"), "");
    ::chmod(logPath("2025-03-06").c_str(), 0644);
    initLog();
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "new file");
    now_ = localTime(2025, 3, 6, 12, 0, 0);  // back to a day whose file exists with a wider mode
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "old file");
    ::umask(previous);
    for (const char* day : {"2025-03-07", "2025-03-06"}) {
        SCOPED_TRACE(day);
        struct stat info {};
        ASSERT_EQ(::stat(logPath(day).c_str(), &info), 0);
        // Both the newly created file and the reopened older one must end up with mode 0600.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

// Until an engine has initialised the log there is no log folder: nothing is written to the
// working directory.
TEST_F(LogFileTest, MessagesBeforeAnyInitialisationWriteNoFile) {
    const auto previous = std::filesystem::current_path();
    // Working in the temporary folder means any file written to a relative path would show up in
    // dir_.
    std::filesystem::current_path(dir_.path());
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "too early");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    initLog();
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "in time");
    EXPECT_NE(readFile(logPath("2025-03-07")).find("in time"), std::string::npos);
}

TEST_F(LogFileTest, FolderThatCannotHoldTheFileDropsMessages) {
    // The folder does not exist and is not created; the message is dropped and nothing appears in
    // the parent.
    veskInitLog((dir_ / "missing").c_str(), "vesk", VESK_LOG_LEVEL_WARN, 3, false);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "nowhere to go");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(LogFileTest, NoLogLineCarriesAUrlsQuery) {
    const std::string url = "https://user:pw@store.example.com/bucket/key?X-Amz-Signature=SECRETTOKEN&a=1#frag";
    initLog();
    // urlWithoutQuery is applied before logging, and the line keeps only the scheme, host and
    // path, with no user info, query or fragment.
    VESK_LOG_ERROR("Request to %s failed", vesk::VESKUtils::urlWithoutQuery(url).c_str());
    const std::string content = readFile(logPath("2025-03-07"));
    EXPECT_NE(content.find("Request to https://store.example.com/bucket/key failed"), std::string::npos);
    EXPECT_EQ(content.find("SECRETTOKEN"), std::string::npos);
    EXPECT_EQ(content.find("pw"), std::string::npos);
}

TEST_F(LogFileTest, WildcardMatchesWholeNames) {
    const struct {
        const char* pattern;
        const char* name;
        bool match;
    } rows[] = {
        {"vesk-*-*-*.log", "vesk-2025-03-07.log", true},
        {"vesk-*-*-*.log", "vesk---.log", true},
        {"vesk-*-*-*.log", "vesk-2025-03-07.log.1", false},
        {"vesk-*-*-*.log", "xvesk-2025-03-07.log", false},
        {"vesk-*-*-*.log", "vesk-2025-03.log", false},
        {"vesk-*", "vesk-", true},
        {"a?b", "axb", false},
        {"", "", true},
        {"*", "", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.pattern) + " / " + row.name);
        EXPECT_EQ(LogFile::wildcardMatch(row.pattern, row.name), row.match);
    }
}

// The log's folder may hold what another program or user put there under the log's names: the
// log opens only regular files, never through a final link, and never waits for a pipe's other
// end. A pipe that did block is released by the test, so a failure ends instead of hanging.
TEST_F(LogFileTest, OnlyRegularFilesAreOpenedInTheLogFolder) {
    enum class Planted { Fifo, LinkToAFile };
    const struct {
        const char* name;
        const char* plantedName;
        Planted planted;
    } rows[] = {
        {"the options file is a pipe", LogFile::kOptionsFileName, Planted::Fifo},
        {"the options file is a link", LogFile::kOptionsFileName, Planted::LinkToAFile},
        {"the day's log is a pipe", "vesk-2025-03-07.log", Planted::Fifo},
        {"the day's log is a link", "vesk-2025-03-07.log", Planted::LinkToAFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogFile::instance().resetForTest();
        // After a reset the clock is set again, as SetUp does, so the day's file name stays fixed.
        LogFile::instance().setClockForTest([this] { return now_; });
        testsupport::TempDir elsewhere;
        const std::filesystem::path target = elsewhere.path() / "users-file";
        // The link target holds "level=6", so options read through the link would show up as
        // TRACE.
        writeWholeFile(target, "level=6\n");
        const std::filesystem::path planted = dir_ / row.plantedName;
        std::filesystem::remove(planted);
        if (row.planted == Planted::Fifo) {
            ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink(target, planted);
        }

        std::atomic<bool> done{false};
        // Logging runs on its own thread, so an open that blocks on a pipe cannot hang the test
        // thread.
        std::thread logging([&] {
            initLog();
            veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "a line");
            done = true;
        });
        // The bound only stops a hang; a blocked open is then given its other end.
        const bool returned = testsupport::eventually([&] { return done.load(); }, std::chrono::seconds(10));
        int otherEnd = -1;
        if (!returned && row.planted == Planted::Fifo) {
            // Opening the pipe read-write without blocking supplies its missing end and releases a
            // blocked open.
            otherEnd = ::open(planted.c_str(), O_RDWR | O_NONBLOCK);
            if (std::string(row.plantedName) == LogFile::kOptionsFileName) {
                ::close(otherEnd);  // the reader sees the end of the file
                otherEnd = -1;
            }
        }
        logging.join();
        // The level is read before the reset; WARN means nothing was taken from the planted entry.
        const vesk_log_level level = LogFile::instance().getLevel();
        LogFile::instance().resetForTest();
        if (otherEnd >= 0) {
            ::close(otherEnd);
        }
        EXPECT_TRUE(returned) << "the log blocked on a pipe";
        EXPECT_EQ(level, VESK_LOG_LEVEL_WARN) << "options were read through a link";
        // The target file is unchanged, so nothing was written through the link.
        EXPECT_EQ(readFile(target), "level=6\n");
        // The planted entry keeps its type, so the log did not replace it with a regular file.
        EXPECT_EQ(std::filesystem::symlink_status(planted).type(), row.planted == Planted::Fifo
                                                                       ? std::filesystem::file_type::fifo
                                                                       : std::filesystem::file_type::symlink);
        std::filesystem::remove(planted);
    }
}

}  // namespace
