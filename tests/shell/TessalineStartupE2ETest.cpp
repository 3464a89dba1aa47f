// Starts the built Tessaline executable as a child process in a temporary home and reads back what
// it did: the preference files it left and the journal of the stand-ins it called.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "tests/shell/ChildProcess.h"
#include "tests/support/BinaryPlist.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::PropertyList;
using Dict = PropertyList::Dictionary;

constexpr const char* kCurrent = "com.orvex.TessalineVintaraQX7.plist";

// Returned as a string so that callers can append a file name with "/", as runTessaline does with
// kCurrent.
std::string preferencesFolder(const fs::path& home) { return (home / "Library/Preferences").string(); }

// Creates the parent folders first, so a case can place a file in a Library/Preferences folder
// that does not exist yet. Binary mode writes bytes such as the embedded NUL of the corrupt case
// exactly as given.
void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// An XML property list of the dictionary, padded with a "Padding" string so that the file has
// exactly `size` bytes (when asked).
std::string plistBytes(Dict dict, size_t size = 0) {
    // With no size asked for, or when the plain XML already reaches `size`, that XML is returned
    // unchanged. A document longer than `size` is therefore never shortened.
    std::string xml = PropertyList::dictionary(dict).toXml();
    if (size == 0 || xml.size() >= size) {
        return xml;
    }
    // The length is measured with an empty Padding string, and the string is then filled with size
    // - base.size() 'x' characters; each 'x' adds one byte of XML. Example: a base of 200 bytes
    // and a size of 0xFFFFF (1048575) gives 1048375 characters of padding.
    dict["Padding"] = PropertyList::string("");
    const std::string base = PropertyList::dictionary(dict).toXml();
    dict["Padding"] = PropertyList::string(std::string(size - base.size(), 'x'));
    std::string padded = PropertyList::dictionary(dict).toXml();
    // EXPECT rather than ASSERT: a wrong length is reported, but the case still runs with the
    // bytes it got.
    EXPECT_EQ(padded.size(), size) << "padding must give the exact size";
    return padded;
}

// Everything one run produced: the child's exit status and stderr, the journal lines, and the
// current preference dictionary when a regular file was found at its path.
struct StartupRun {
    shelltest::ChildResult child;
    std::vector<std::string> journal;
    // Left empty when no regular file sits at the current path after the run.
    std::optional<Dict> current;

    // Keeps only the first tab-separated field of each line. For example,
    // "defaults\tset\tAppleFontSmoothing\t0" gives "defaults".
    std::vector<std::string> events() const {
        std::vector<std::string> names;
        for (const auto& line : journal) {
            names.push_back(platform::Journal::split(line)[0]);
        }
        return names;
    }
    // Matches a whole journal line exactly, tabs included, not a substring of one.
    bool hasLine(const std::string& line) const {
        return std::find(journal.begin(), journal.end(), line) != journal.end();
    }
    // Joins the journal and the child's stderr, to be attached to failure messages.
    std::string dump() const {
        std::string all;
        for (const auto& line : journal) {
            all += line + "\n";
        }
        return all + "--- stderr ---\n" + child.standardError;
    }
};

// Runs the built executable to completion in `home` and collects what it left behind. HOME and the
// three XDG folders all point inside `home`, so nothing the run writes lands outside the temporary
// directory. The journal path is handed over in VXSTANDIN_JOURNAL and read only after the child
// has ended. VXSTANDIN_QUIT_AFTER_LAUNCH is set to 1 for every caller; the interrupt test does not
// set it and has to stop its child with SIGINT.
StartupRun runTessaline(const fs::path& home, const std::vector<std::string>& arguments = {},
                        std::map<std::string, std::string> extraEnvironment = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const std::string journal = (home / "journal.tsv").string();
    std::map<std::string, std::string> env{
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"VXSTANDIN_JOURNAL", journal},
        {"VXSTANDIN_QUIT_AFTER_LAUNCH", "1"},
    };
    // Assigning through the key replaces any base entry, so a caller can override any of the
    // variables set above.
    for (auto& [k, v] : extraEnvironment) {
        env[k] = v;
    }
    StartupRun run;
    // runChild returns only once the child has ended or the timeout has passed, so the journal
    // read next is complete.
    run.child = shelltest::runChild(shelltest::tessalineExecutable(), arguments, env, timeout);
    run.journal = platform::Journal::readFile(journal);
    // Only a regular file is read: this process must not hang on a FIFO the run left in place.
    const fs::path current = preferencesFolder(home) + "/" + kCurrent;
    if (fs::is_regular_file(current)) {
        run.current = PropertyList::readDictionaryFile(current.string());
    }
    return run;
}

// Each test first asserts that the executable exists, so a missing build fails with a hint instead
// of a spawn error.
class TessalineStartupE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(shelltest::tessalineExecutable()))
            << "build the Tessaline target first: " << shelltest::tessalineExecutable();
    }
};

// One row of the preference table. expectReset asks for RESET_PREFERENCES to be true.
// expectFontSmoothingWritten asks for the journal line that sets AppleFontSmoothing to 0.
// expectRegistered asks for any "defaults register" line. expectCopied asks for "Copying previous
// prefs from: " on stderr.
struct PreferenceCase {
    const char* name;
    std::map<std::string, std::string> files;  // name in Library/Preferences -> bytes
    bool expectReset;
    std::optional<std::string> expectFrom;  // the "From" value the current file ends up with
    int64_t expectFontSmoothing;
    bool expectFontSmoothingWritten;
    bool expectRegistered;
    bool expectCopied;
};

TEST_F(TessalineStartupE2ETest, PreferenceFilesAreTakenOverOrResetAsTheTableSays) {
    // File 4 carries AppleFontSmoothing 1, so the case that takes it over expects 1 to survive and
    // no write of 0.
    const Dict four{{"From", PropertyList::string("4")}, {"AppleFontSmoothing", PropertyList::integer(1)}};
    const Dict two{{"From", PropertyList::string("2")}};
    // The table pins down which outcomes come together. Whenever the current file ends up without
    // AppleFontSmoothing, the run writes 0: a value only in the global domain (3) does not count,
    // and neither does an earlier file without the key. A present current file holding 2 or 0 is
    // kept as it is. In the corrupt case the copy message appears, yet nothing is registered and a
    // reset follows. 0x100000 is 0xFFFFF + 1, one byte past the largest size accepted.
    const PreferenceCase cases[] = {
        // clang-format off
        {"no preference file at all", {}, true, std::nullopt, 0, true, false, false},
        {"current file present",
         {{kCurrent, plistBytes({{"From", PropertyList::string("current")},
                                 {"AppleFontSmoothing", PropertyList::integer(2)}})}},
         false, "current", 2, false, false, false},
        {"current file holding AppleFontSmoothing 0",
         {{kCurrent, plistBytes({{"AppleFontSmoothing", PropertyList::integer(0)}})}},
         false, std::nullopt, 0, false, false, false},
        {"earlier files 4 and 2: only 4 is taken over",
         {{"com.orvex.Tessaline4.plist", plistBytes(four)}, {"com.orvex.Tessaline2.plist", plistBytes(two)}},
         false, "4", 1, false, true, true},
        {"file 4 one byte over the limit, with file 2",
         {{"com.orvex.Tessaline4.plist", plistBytes(four, 0x100000)},
          {"com.orvex.Tessaline2.plist", plistBytes(two)}},
         true, std::nullopt, 0, true, false, false},
        {"earlier file of exactly 0xFFFFF bytes",
         {{"com.orvex.Tessaline3.plist", plistBytes({{"From", PropertyList::string("3")}}, 0xFFFFF)}},
         false, "3", 0, true, true, true},
        {"only the unnumbered earlier file",
         {{"com.orvex.Tessaline.plist", plistBytes({{"From", PropertyList::string("unnumbered")}})}},
         false, "unnumbered", 0, true, true, true},
        {"corrupt earlier file",
         {{"com.orvex.Tessaline5.plist", std::string("bplist00 this is not a property list\x01\x00\x02", 39)}},
         true, std::nullopt, 0, true, false, true},
        {"AppleFontSmoothing only in the global domain",
         {{".GlobalPreferences.plist", plistBytes({{"AppleFontSmoothing", PropertyList::integer(3)}})}},
         true, std::nullopt, 0, true, false, false},
        {"earlier file in binary form",
         {{"com.orvex.Tessaline6.plist", PropertyList::dictionary({{"From", PropertyList::string("6")}}).toBinary()}},
         false, "6", 0, true, true, true},
        // clang-format on
    };
    // A fresh temporary home for each case, so no file carries over from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        for (const auto& [name, bytes] : c.files) {
            writeBytes(home / "Library/Preferences" / name, bytes);
        }
        StartupRun run = runTessaline(home.path());
        // An ASSERT inside the loop returns from the whole test, so the cases after a failing one
        // do not run.
        ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
        ASSERT_TRUE(run.current.has_value()) << run.dump();
        const PropertyList current = PropertyList::dictionary(*run.current);

        // Comparing with boolean(true) counts an absent key or false as "no reset". Where no reset
        // is expected, the key must also be absent altogether, not merely false.
        EXPECT_EQ(current["RESET_PREFERENCES"] == PropertyList::boolean(true), c.expectReset) << run.dump();
        if (!c.expectReset) {
            EXPECT_TRUE(current["RESET_PREFERENCES"].isNone());
        }
        EXPECT_EQ(current["NSTreatUnknownArgumentsAsOpen"], PropertyList::string("NO"));
        EXPECT_EQ(current["AppleFontSmoothing"], PropertyList::integer(c.expectFontSmoothing));
        EXPECT_EQ(run.hasLine("defaults\tset\tAppleFontSmoothing\t0"), c.expectFontSmoothingWritten) << run.dump();
        if (c.expectFrom) {
            EXPECT_EQ(current["From"], PropertyList::string(*c.expectFrom));
        } else {
            EXPECT_TRUE(current["From"].isNone());
        }
        // rfind at position 0 is a prefix test: any register line counts, whatever keys it lists.
        const bool registered = std::any_of(run.journal.begin(), run.journal.end(), [](const std::string& l) {
            return l.rfind("defaults\tregister\t", 0) == 0;
        });
        EXPECT_EQ(registered, c.expectRegistered) << run.dump();
        EXPECT_EQ(run.child.standardError.find("Copying previous prefs from: ") != std::string::npos, c.expectCopied)
            << run.child.standardError;
        // Every earlier file is left as it was.
        for (const auto& [name, bytes] : c.files) {
            // The current file is skipped because the run rewrites it; every other file must still
            // hold its bytes exactly.
            if (name != kCurrent) {
                std::ifstream in(home / "Library/Preferences" / name, std::ios::binary);
                std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(now, bytes) << name;
            }
        }
    }
}

// The earlier file is copied to the current name. The current file must then hold every earlier
// key, the nested dictionary intact, and the register line must list From and Nested.
TEST_F(TessalineStartupE2ETest, TakenOverFileIsCopiedToTheCurrentNameBeforeAnythingIsWritten) {
    testsupport::TempDir home;
    Dict earlier{{"From", PropertyList::string("5")},
                 {"Nested", PropertyList::dictionary({{"a", PropertyList::integer(1)}})}};
    writeBytes(home / "Library/Preferences/com.orvex.Tessaline5.plist", plistBytes(earlier));
    StartupRun run = runTessaline(home.path());
    ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
    ASSERT_TRUE(run.current.has_value());
    for (const auto& [k, v] : earlier) {
        EXPECT_EQ(PropertyList::dictionary(*run.current)[k], v) << k;
    }
    EXPECT_TRUE(run.hasLine("defaults\tregister\tFrom,Nested")) << run.dump();
    // The expected path is built from the same home the child was given as HOME.
    EXPECT_NE(run.child.standardError.find("Copying previous prefs from: " + (home / "Library/Preferences").string() +
                                           "/com.orvex.Tessaline5.plist"),
              std::string::npos)
        << run.child.standardError;
}

// A preference file start-up must neither wait for (a FIFO), read without end (a link to /dev/zero)
// nor spend long on (over the size bound, or a small binary list whose shared objects stand for
// 2^64 values), nor recurse through (nested 100000 levels), and one it cannot read. A current file
// of these kinds is kept beside itself, said so on stderr, and replaced; an earlier one is not
// taken over.
TEST_F(TessalineStartupE2ETest, PreferenceFilesStartUpCannotReadAreKeptAndNeverHoldIt) {
    // Chooses how the path is made: a named pipe, a symlink, or a regular file holding `bytes`.
    enum class Kind { Fifo, LinkToDevZero, Bytes };
    struct Case {
        const char* name;
        const char* file;
        Kind kind;
        std::string bytes;
    };
    const std::string whole = plistBytes({{"From", PropertyList::string("cut")}});
    // Each of the 64 levels is an array holding the same inner object twice. The file stays small,
    // yet walking it as a tree would visit 2^64 leaves.
    testsupport::BinaryPlist diamond;
    size_t inner = diamond.dictionary({{diamond.string("From"), diamond.string("diamond")}});
    for (int i = 0; i < 64; ++i) {
        inner = diamond.array({inner, inner});
    }
    testsupport::BinaryPlist deep;
    // A single string wrapped 100000 levels deep under the From key, so reading it by recursion
    // would need that many nested calls.
    const size_t deepTop = deep.dictionary({{deep.string("From"), deep.nested(100000, deep.string("deep"))}});
    // The string passed to std::string here counts 39 bytes, so the NUL and the byte after it are
    // kept; without a count the literal would stop at the NUL.
    const Case cases[] = {
        {"current file is a FIFO", kCurrent, Kind::Fifo, ""},
        {"earlier file is a FIFO", "com.orvex.Tessaline4.plist", Kind::Fifo, ""},
        {"current file links to /dev/zero", kCurrent, Kind::LinkToDevZero, ""},
        {"earlier file links to /dev/zero", "com.orvex.Tessaline6.plist", Kind::LinkToDevZero, ""},
        {"current file over the size bound", kCurrent, Kind::Bytes,
         plistBytes({{"From", PropertyList::string("large")}}, PropertyList::kMaximumFileSize + 1)},
        {"current file cut short", kCurrent, Kind::Bytes, whole.substr(0, whole.size() - 20)},
        {"current file standing for 2^64 values", kCurrent, Kind::Bytes, diamond.bytes(inner)},
        {"current file nested 100000 levels", kCurrent, Kind::Bytes, deep.bytes(deepTop)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        const fs::path folder = preferencesFolder(home.path());
        const fs::path path = folder / c.file;
        // The folder must exist first: mkfifo and create_symlink do not create parent folders,
        // unlike writeBytes.
        fs::create_directories(folder);
        switch (c.kind) {
            case Kind::Fifo:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case Kind::LinkToDevZero:
                fs::create_symlink("/dev/zero", path);
                break;
            case Kind::Bytes:
                writeBytes(path, c.bytes);
                break;
        }
        // A shorter timeout than the default. timedOut is checked first, so a run that was held
        // shows up as that, not as a bad exit status.
        StartupRun run = runTessaline(home.path(), {}, {}, std::chrono::seconds(30));
        ASSERT_FALSE(run.child.timedOut) << "start-up was held\n" << run.dump();
        ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
        ASSERT_TRUE(run.current.has_value()) << run.dump();
        const PropertyList current = PropertyList::dictionary(*run.current);
        EXPECT_EQ(current["NSTreatUnknownArgumentsAsOpen"], PropertyList::string("NO"));
        // None of these files may supply a From value, whether it was the current file or an
        // earlier one.
        EXPECT_TRUE(current["From"].isNone());

        // What was at the path is still there, under the path or beside the current file.
        const bool isCurrent = std::string(c.file) == kCurrent;
        // A bad current file is expected to have been moved to path + ".unreadable"; an earlier
        // file is expected to still sit at its own path.
        const fs::path kept = isCurrent ? fs::path(path.string() + ".unreadable") : path;
        // symlink_status does not follow links or open the file. The symlink itself is inspected,
        // and the FIFO is never opened for reading, which would block.
        const auto status = fs::symlink_status(kept);
        switch (c.kind) {
            case Kind::Fifo:
                EXPECT_EQ(status.type(), fs::file_type::fifo);
                break;
            case Kind::LinkToDevZero:
                EXPECT_EQ(fs::read_symlink(kept), "/dev/zero");
                break;
            case Kind::Bytes: {
                std::ifstream in(kept, std::ios::binary);
                // EXPECT_TRUE on == keeps a failure from printing up to a megabyte of bytes.
                EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                            c.bytes);
                break;
            }
        }
        // A reset is expected only when the bad file was an earlier one; a bad current file is
        // replaced without the flag.
        EXPECT_EQ(current["RESET_PREFERENCES"] == PropertyList::boolean(true), !isCurrent) << run.dump();
        const std::string said = "Could not read the preferences of com.orvex.TessalineVintaraQX7 at " + path.string() +
                                 ": the file is kept as " + kept.string() + " and replaced";
        // The kept-and-replaced message must appear for the current file and must not appear for
        // an earlier one.
        EXPECT_EQ(run.child.standardError.find(said) != std::string::npos, isCurrent) << run.child.standardError;
    }
}

// Values start-up never touched come back as they were: kinds the property-list model does not
// represent (a keyed archive's UIDs), nesting deeper than 512 levels, dates outside 32-bit seconds,
// an unsigned integer above the signed range.
TEST_F(TessalineStartupE2ETest, ValuesStartUpNeverTouchedSurviveIt) {
    // A binary list with values the reader keeps but that start-up does not write itself: UIDs
    // inside an archive-shaped dictionary, 600 levels of nesting, two dates, and UINT64_MAX.
    // AppleFontSmoothing is set to 1 so that start-up has no reason to write 0.
    testsupport::BinaryPlist list;
    const size_t top = list.dictionary({
        {list.string("Archive"),
         list.dictionary({{list.string("$top"), list.uid(1)}, {list.string("$objects"), list.array({list.uid(0)})}})},
        {list.string("Deep"), list.nested(600, list.string("bottom"))},
        {list.string("Early"), list.date(-6342969600.0)},
        {list.string("Late"), list.date(6279811200.0)},
        {list.string("Huge"), list.unsignedInteger(UINT64_MAX)},
        {list.string("AppleFontSmoothing"), list.integer(1)},
    });
    const std::string original = list.bytes(top);
    auto before = PropertyList::fromBytes(original);
    // Checking that the test's own reader accepts the bytes ensures that a later mismatch comes
    // from the run, not from the file.
    ASSERT_TRUE(before.has_value()) << "the file is valid";
    testsupport::TempDir home;
    writeBytes(home / "Library/Preferences" / kCurrent, original);
    StartupRun run = runTessaline(home.path());
    ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
    ASSERT_TRUE(run.current.has_value()) << run.dump();
    const PropertyList current = PropertyList::dictionary(*run.current);
    // Every original key must compare equal after the run; on failure, the value read back is
    // printed through description().
    for (const auto& [key, value] : *before->dictionaryValue()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(current[key] == value) << current[key].description();
    }
    // This key shows that the file was rewritten, so the values above came through a write rather
    // than being left untouched.
    EXPECT_EQ(current["NSTreatUnknownArgumentsAsOpen"], PropertyList::string("NO")) << "start-up did write";
}

// Times the run loop's clock cannot hold are refused like any other unreadable line.
TEST_F(TessalineStartupE2ETest, EventScriptTimesBeyondTheClockAreSkipped) {
    testsupport::TempDir home;
    // Each line has the form "at <time> reopen" with a time the run must refuse: a large count,
    // the infinities, NaN, and 1e400, which is beyond the range of a double.
    const std::vector<std::string> lines{"at 9223372036 reopen", "at inf reopen", "at nan reopen", "at -inf reopen",
                                         "at 1e400 reopen"};
    std::string script;
    for (const auto& line : lines) {
        script += line + "\n";
    }
    writeBytes(home / "events.txt", script);
    // VXSTANDIN_EVENTS names the script to read; the base environment is kept.
    StartupRun run = runTessaline(home.path(), {}, {{"VXSTANDIN_EVENTS", (home / "events.txt").string()}});
    ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
    for (const auto& line : lines) {
        EXPECT_NE(run.child.standardError.find("Skipping unreadable event line: " + line), std::string::npos)
            << line << "\n"
            << run.child.standardError;
    }
    // With every line refused, no reopen event may reach the journal.
    EXPECT_FALSE(run.hasLine("event\treopen")) << run.dump();
}

TEST_F(TessalineStartupE2ETest, PlatformExceptionDuringMigrationEndsItWithoutResetAndStartUpGoesOn) {
    // `fault` is passed in VXSTANDIN_FAULTS. `earlierFile` writes an earlier file 4 with From "4".
    // expectFrom tells whether that From value should reach the current file.
    struct Case {
        const char* fault;
        bool earlierFile;
        bool expectFrom;  // the copy happened before the exception
    };
    // For example, a raise in dictionaryWithContentsOfFile still leaves From "4", because the copy
    // came first. A raise in copyItemAtPath leaves no From value.
    const Case cases[] = {
        {"fileExistsAtPath=raise", false, false}, {"attributesOfItemAtPath=raise", true, false},
        {"copyItemAtPath=raise", true, false},    {"dictionaryWithContentsOfFile=raise", true, true},
        {"registerDefaults=raise", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        testsupport::TempDir home;
        if (c.earlierFile) {
            writeBytes(home / "Library/Preferences/com.orvex.Tessaline4.plist",
                       plistBytes({{"From", PropertyList::string("4")}}));
        }
        StartupRun run = runTessaline(home.path(), {}, {{"VXSTANDIN_FAULTS", c.fault}});
        ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
        ASSERT_TRUE(run.current.has_value()) << run.dump();
        const PropertyList current = PropertyList::dictionary(*run.current);
        // No fault case sets the reset flag, and each still writes NSTreatUnknownArgumentsAsOpen.
        EXPECT_TRUE(current["RESET_PREFERENCES"].isNone()) << run.dump();
        EXPECT_EQ(current["From"].isNone(), !c.expectFrom);
        EXPECT_EQ(current["NSTreatUnknownArgumentsAsOpen"], PropertyList::string("NO"));
        // Start-up went on to the event loop and ended normally.
        const auto events = run.events();
        // Each step must appear at least once; their order is checked elsewhere.
        for (const char* step : {"OrvexCrashReporterInitialize", "KrInit", "NSApplicationMain", "exit"}) {
            EXPECT_NE(std::find(events.begin(), events.end(), step), events.end()) << step << "\n" << run.dump();
        }
    }
}

// The journal lines of main's own steps, in order, leaving out what other parts may add between them.
std::vector<std::string> startupSteps(const StartupRun& run) {
    // Only these call names, plus recordTimeInterval and "defaults set" lines, are kept; every
    // other journal line is dropped.
    static const std::set<std::string> kSteps{"logBeforeEventTimeStamp",
                                              "setrlimit",
                                              "OrvexCrashReporterInitialize",
                                              "KrInit",
                                              "VxVersionSetup_init",
                                              "VxSubstrate_init",
                                              "KrLuaCoverage_enableLineCoverage",
                                              "KrLuaCoverage_enableInstructionCoverage",
                                              "VxExceptions_setThrowHook",
                                              "KrLuaCoverage_initCoverage",
                                              "KrDebugger_open",
                                              "VxLua_setCodeCapturing",
                                              "VxSubstrate_setSharedDebugger",
                                              "VxLuaUniverse_createMainUniverse",
                                              "documentController",
                                              "setAllowsAutomaticWindowTabbing",
                                              "NSApplicationMain"};
    std::vector<std::string> steps;
    for (const auto& line : run.journal) {
        auto fields = platform::Journal::split(line);
        // main's own steps end where the application takes over.
        if (!steps.empty() && steps.back() == "NSApplicationMain") {
            break;
        }
        if (kSteps.count(fields[0]) > 0) {
            // logBeforeEventTimeStamp keeps its key, giving for example "logBeforeEventTimeStamp
            // TimeTillTsStart".
            steps.push_back(fields[0] == "logBeforeEventTimeStamp" ? fields[0] + " " + fields.at(1) : fields[0]);
        } else if (fields[0] == "recordTimeInterval" || (fields[0] == "defaults" && fields.at(1) == "set")) {
            steps.push_back(fields[0] + " " + fields.at(fields[0] == "defaults" ? 2 : 1));
        }
    }
    return steps;
}

TEST_F(TessalineStartupE2ETest, StartUpRunsMainsStepsInOrderWithTheSwitchesInTheirPlace) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> switchSteps;
    };
    // Switch steps are expected in a fixed order whatever the argument order: "all three" passes
    // -icoverage first, yet line coverage is expected before instruction coverage. The last case
    // expects near-miss arguments to add no steps.
    const Case cases[] = {
        {"no switches", {}, {}},
        {"-coverage and -tracebacks",
         {"-coverage", "-tracebacks"},
         {"KrLuaCoverage_enableLineCoverage", "VxExceptions_setThrowHook", "KrLuaCoverage_initCoverage"}},
        {"-tracebacks before -icoverage",
         {"-tracebacks", "-icoverage"},
         {"KrLuaCoverage_enableInstructionCoverage", "VxExceptions_setThrowHook", "KrLuaCoverage_initCoverage"}},
        {"all three",
         {"-icoverage", "-tracebacks", "-coverage"},
         {"KrLuaCoverage_enableLineCoverage", "KrLuaCoverage_enableInstructionCoverage", "VxExceptions_setThrowHook",
          "KrLuaCoverage_initCoverage"}},
        {"only whole arguments count", {"-coverages", "--tracebacks", "-icoverage=1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        StartupRun run = runTessaline(home.path(), c.arguments);
        ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
        std::vector<std::string> expected{"logBeforeEventTimeStamp TimeTillSplashScreenDisappear",
                                          "logBeforeEventTimeStamp TimeTillTsStart",
                                          "logBeforeEventTimeStamp TimeTillLibraryLoad",
                                          "setrlimit",
                                          "defaults RESET_PREFERENCES",
                                          "OrvexCrashReporterInitialize",
                                          "KrInit",
                                          "VxVersionSetup_init",
                                          "VxSubstrate_init",
                                          "recordTimeInterval SubstrateInitTime"};
        // The switch steps fall between recordTimeInterval SubstrateInitTime and KrDebugger_open.
        // VxLua_setCodeCapturing is not expected here, since no debugger handle is given.
        expected.insert(expected.end(), c.switchSteps.begin(), c.switchSteps.end());
        for (const char* s :
             {"KrDebugger_open", "VxSubstrate_setSharedDebugger", "VxLuaUniverse_createMainUniverse",
              "recordTimeInterval LuaUniverseInitTime", "documentController", "defaults NSTreatUnknownArgumentsAsOpen",
              "defaults AppleFontSmoothing", "setAllowsAutomaticWindowTabbing", "NSApplicationMain"}) {
            expected.push_back(s);
        }
        EXPECT_EQ(startupSteps(run), expected) << run.dump();
        // The tracebacks message is expected exactly when the throw hook is set.
        const bool tracebacks =
            std::find(c.switchSteps.begin(), c.switchSteps.end(), "VxExceptions_setThrowHook") != c.switchSteps.end();
        EXPECT_EQ(run.child.standardError.find("Enabling noisy tracebacks.") != std::string::npos, tracebacks);
        // The coverage message is expected when there is any switch step besides the throw hook.
        // "-coverage and -tracebacks" has 3 > 1, while "no switches" has 0 > 0, which is false.
        EXPECT_EQ(run.child.standardError.find("Initializing code coverage support.") != std::string::npos,
                  c.switchSteps.size() > (tracebacks ? 1u : 0u));
    }
}

TEST_F(TessalineStartupE2ETest, DetailsOfTheStepsAsTheStandInsReceivedThem) {
    testsupport::TempDir home;
    StartupRun run = runTessaline(home.path());
    ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
    // The same launch time under all three keys.
    std::set<std::string> launchTimes;
    for (const auto& line : run.journal) {
        auto f = platform::Journal::split(line);
        if (f[0] == "logBeforeEventTimeStamp") {
            launchTimes.insert(f.at(2));
        }
    }
    EXPECT_EQ(launchTimes.size(), 1u) << run.dump();
    EXPECT_TRUE(run.hasLine("setrlimit\tRLIMIT_NOFILE\t800\t800\t0")) << run.dump();
    EXPECT_TRUE(run.hasLine("OrvexCrashReporterInitialize\t0\t0\t1\t1"));
    EXPECT_TRUE(run.hasLine(
        "VxVersionSetup_init\t202208080927-8a575c91\t11.5\t160\t6.0\tTessaline\tTSLN\t8.3\t11\t5\t0\t-1\t0\t0"))
        << run.dump();
    EXPECT_TRUE(run.hasLine("KrDebugger_open\t58294\tnull")) << run.dump();
    EXPECT_TRUE(run.hasLine("VxSubstrate_setSharedDebugger\tnull")) << run.dump();
    EXPECT_TRUE(run.hasLine("VxLuaUniverse_createMainUniverse\tnull")) << run.dump();
    EXPECT_TRUE(run.hasLine("documentController\tVxDuskmereDocumentController\tshared")) << run.dump();
    EXPECT_TRUE(run.hasLine("setAllowsAutomaticWindowTabbing\tNO"));

    // This process's own file limits were not touched by the child's.
    rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    // Process limits are per process, so the child's setrlimit must not show up in the test
    // process.
    EXPECT_FALSE(mine.rlim_cur == 800 && mine.rlim_max == 800);

    // Everything the run wrote is inside its home.
    std::set<std::string> written;
    // Only regular files count, so the folders the run created are left out of the comparison.
    for (auto& entry : fs::recursive_directory_iterator(home.path())) {
        if (entry.is_regular_file()) {
            written.insert(fs::relative(entry.path(), home.path()).string());
        }
    }
    // The set must match exactly: the journal, the current preference file and one more file in
    // Library/Preferences, and nothing else.
    EXPECT_EQ(written, (std::set<std::string>{"journal.tsv", std::string("Library/Preferences/") + kCurrent,
                                              "Library/Preferences/vx-standin.launchservices.plist"}));
}

TEST_F(TessalineStartupE2ETest, DebuggerHandleTurnsCodeCapturingOnAndReachesSubstrateAndUniverse) {
    testsupport::TempDir home;
    // VXSTANDIN_DEBUGGER makes KrDebugger_open return a handle. The journal then shows "handle"
    // instead of "null" for the two calls that receive it.
    StartupRun run = runTessaline(home.path(), {}, {{"VXSTANDIN_DEBUGGER", "1"}});
    ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
    auto steps = startupSteps(run);
    // Gives a step's index in the list, or steps.size() when the step is missing. Missing steps
    // therefore fail the ordering checks below.
    auto at = [&](const std::string& s) { return std::find(steps.begin(), steps.end(), s) - steps.begin(); };
    EXPECT_LT(at("KrDebugger_open"), at("VxLua_setCodeCapturing"));
    EXPECT_LT(at("VxLua_setCodeCapturing"), at("VxSubstrate_setSharedDebugger"));
    EXPECT_LT(at("VxSubstrate_setSharedDebugger"), at("VxLuaUniverse_createMainUniverse"));
    // Shows that VxLuaUniverse_createMainUniverse was found at all.
    EXPECT_LT(at("VxLuaUniverse_createMainUniverse"), static_cast<long>(steps.size()));
    EXPECT_TRUE(run.hasLine("VxSubstrate_setSharedDebugger\thandle")) << run.dump();
    EXPECT_TRUE(run.hasLine("VxLuaUniverse_createMainUniverse\thandle")) << run.dump();
}

TEST_F(TessalineStartupE2ETest, WindowTabbingIsSkippedWhereTheSystemLacksIt) {
    testsupport::TempDir home;
    // Without window tabbing, the call must be left out while NSApplicationMain still runs exactly
    // once.
    StartupRun run = runTessaline(home.path(), {}, {{"VXSTANDIN_NO_WINDOW_TABBING", "1"}});
    ASSERT_EQ(run.child.exitStatus, 0) << run.dump();
    auto events = run.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "setAllowsAutomaticWindowTabbing"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "NSApplicationMain"), 1);
}

TEST_F(TessalineStartupE2ETest, InterruptFromTheTerminalEndsTheEventLoopThroughTerminate) {
    testsupport::TempDir home;
    const std::string journal = (home.path() / "journal.tsv").string();
    // startChild does not wait for the child to end. VXSTANDIN_QUIT_AFTER_LAUNCH is not set, so
    // the child stays in its event loop until it gets a signal.
    auto child = shelltest::startChild(shelltest::tessalineExecutable(), {},
                                       {{"HOME", home.str()}, {"VXSTANDIN_JOURNAL", journal}});
    // Bounded wait until the event loop runs (the journal says so), then interrupt it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool running = false;
    // Reads the journal again every 10 ms until a "run" line appears or 30 seconds pass.
    while (!running && std::chrono::steady_clock::now() < deadline) {
        auto lines = platform::Journal::readFile(journal);
        running = std::find(lines.begin(), lines.end(), "run") != lines.end();
        if (!running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(running);
    ::kill(child.pid, SIGINT);
    // A timeout here would mean SIGINT did not end the event loop.
    auto result = shelltest::waitChild(child, std::chrono::seconds(30));
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    auto lines = platform::Journal::readFile(journal);
    // The run may have opened its catalogue before the signal came; from the signal on, the end is fixed.
    auto signal = std::find(lines.begin(), lines.end(), "signal\tSIGINT");
    ASSERT_NE(signal, lines.end());
    // "run" must come before the signal line. Lines between the two are allowed.
    EXPECT_LT(std::find(lines.begin(), lines.end(), "run"), signal);
    const std::vector<std::string> tail(signal, lines.end());
    // From the signal on, the journal must end with exactly this sequence: terminate, the
    // termination callbacks, and exit status 0.
    EXPECT_EQ(tail, (std::vector<std::string>{"signal\tSIGINT", "terminate", "applicationShouldTerminate\t1",
                                              "applicationWillTerminate", "exit\t0"}));
}

}  // namespace
