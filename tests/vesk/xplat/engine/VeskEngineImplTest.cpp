/*
 * Exercises the engine implementation through the factory's test entry point, which takes
 * replaceable parts (a resume cache maker, a session maker and a transfer factory), and through
 * the public C functions. It covers the INFO start line the constructor logs, how the resume cache
 * is chosen, a deinit that runs once, and range handling for worker limits, proxy credentials and
 * data rates. It also covers error callback text and the log shared by the process, which is
 * counted across engines. The fixture clears every log initialisation around each test and writes
 * an options file asking for INFO lines in both the base folder and the home fallback folder.
 */
#include "vesk/xplat/engine/VeskEngineImpl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineTestSupport.h"
#include "tests/support/vesk/FakeResumeCache.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/core/ProxyConfig.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/scheduling/VESKStatsAggregator.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/seams/EngineSession.h"

namespace {

using vesktest::FakeResumeCache;
using vesktest::LogRecorder;
using vesktest::makeTestEngine;
using vesktest::RecordingClient;
using vesktest::TestEngine;

class FakeSession : public vesk::EngineSession {
public:
    // Counting invalidations lets a test see that deinit invalidates the session exactly once.
    void invalidate() override { ++invalidations; }
    int invalidations = 0;
};

// Makes engines through the factory's test entry point with the parts a test gives.
std::shared_ptr<vesk::VeskEngine> makeEngine(const vesk_configuration* configuration, vesk::VeskEngineParts parts) {
    // The created engine is wrapped in a shared pointer, so tests can call deinit and the getters
    // through it.
    return std::shared_ptr<vesk::VeskEngine>(vesk::VeskEngineFactory::createEngineForTest(configuration, parts));
}

// Every log file the engine wrote in `folder`, concatenated.
std::string logFilesIn(const std::filesystem::path& folder) {
    std::string all;
    // A folder that was never made gives an empty string rather than an error from the directory
    // iterator.
    if (!std::filesystem::exists(folder)) {
        return all;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 is a prefix test: only names that start with "vesk-" and end in
        // ".log" are read. Directory order is unspecified, so callers only search the result for
        // substrings.
        if (name.rfind("vesk-", 0) == 0 && entry.path().extension() == ".log") {
            std::ifstream in(entry.path());
            all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return all;
}

// Logging is shared by the process: every test here starts from a log that no engine holds.
using vesktest::closeEveryLogInitialisation;

// The engine sets the log level to WARN when it opens the log, unless the options file in its
// folder says otherwise: this one asks for INFO, so the engine's INFO lines can be seen.
void askForInfoLinesIn(const std::filesystem::path& folder) {
    // The folder may not exist yet, and the stream below would fail to open the file without it.
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "VeskLogOptions.txt") << "level=4\n";
}

class VeskEngineImplTest : public ::testing::Test {
protected:
    VeskEngineImplTest() {
        closeEveryLogInitialisation();
        askForInfoLinesIn(base_.path());
        // The home fallback folder gets the file too, because engines built without a base
        // directory open their log there.
        askForInfoLinesIn(home_.path() / ".local/share/Orvex/VESK");
    }
    ~VeskEngineImplTest() override {
        closeEveryLogInitialisation();
        veskSetLoggingLevel(VESK_LOG_LEVEL_WARN);
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir base_;
};

TEST_F(VeskEngineImplTest, StartLineWithoutAConfigurationShowsTheDefaults) {
    LogRecorder log(VESK_LOG_LEVEL_INFO);
    auto engine = makeEngine(nullptr, vesk::VeskEngineFactory::defaultParts());
    bool found = false;
    for (const LogRecorder::Line& line : log.lines()) {
        // Other INFO lines come from the constructor, so the start line is picked out by function,
        // level and the " policy " text.
        if (line.function == "VeskEngineImpl" && line.level == VESK_LOG_LEVEL_INFO &&
            line.message.find(" policy ") != std::string::npos) {
            found = true;
            EXPECT_EQ(line.message,
                      " policy POLICY_USER limit (4,16,2) chunk 2097152, chunking (UL 0 DL 1), resXfer 1, adapt 1, "
                      "tryCache 0, NSURL 0, timeout 86400 ");
        }
    }
    EXPECT_TRUE(found);
    // The default configuration leaves tryToCache at 0, so the deprecation warning must not
    // appear.
    EXPECT_FALSE(log.contains("vesk_config::tryToCache property is no more honoured, and will be removed soon."));
    engine->deinit();
}

TEST_F(VeskEngineImplTest, StartLineShowsTheCallersNameAndTheValidatedCopy) {
    LogRecorder log(VESK_LOG_LEVEL_INFO);
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.clientName = "tester";
    // A queue policy of 1 shows in the start line as POLICY_BULK.
    configuration.queuePolicy = 1;
    configuration.activeTransferLimit = 5000;  // out of range: the copy has 4
    configuration.tryToCache = 1;
    configuration.useNSURLSession = 1;
    configuration.defaultTimeoutResource = 120;
    const std::string baseDirectory = base_.str();
    configuration.baseDirectory = baseDirectory.c_str();
    auto engine = makeEngine(&configuration, vesk::VeskEngineFactory::defaultParts());
    // The start line begins with the caller's clientName and shows the validated values, not the
    // ones that were passed.
    EXPECT_TRUE(
        log.contains("tester policy POLICY_BULK limit (4,16,2) chunk 2097152, chunking (UL 0 DL 1), resXfer 1, "
                     "adapt 1, tryCache 1, NSURL 1, timeout 120 "));
    // Setting tryToCache to 1 logs the deprecation warning exactly once per engine.
    EXPECT_EQ(log.count("vesk_config::tryToCache property is no more honoured, and will be removed soon."), 1u);
    EXPECT_TRUE(engine->shouldUseNSURL());
    engine->deinit();
}

TEST_F(VeskEngineImplTest, ResumeCacheOutcomes) {
    struct Row {
        const char* name;
        bool haveCache;     // the maker answers a cache at all
        bool couldNotOpen;  // the cache reports a failed open
        int resumableTransfers;
        bool expectCache;
        bool expectFlag;
    };
    // The maker always gets true for any non-zero caller flag, for example 5. A cache that reports
    // a failed open is dropped, so the engine has none, although the maker was called with the
    // caller's flag.
    const Row rows[] = {
        {"opened, flag from the caller", true, false, 1, true, true},
        {"opened, any non-zero caller flag", true, false, 5, true, true},
        {"opened, caller says no", true, false, 0, true, false},
        {"could not open", true, true, 1, false, true},
        {"no cache made", false, false, 1, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LogRecorder log(VESK_LOG_LEVEL_INFO);
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        int made = 0;
        bool flag = false;
        std::string folder;
        // The maker records its calls, the flag it received and the folder it was given, instead
        // of touching disk.
        parts.makeResumeCache = [&](const std::string& baseDirectory, bool resumable) {
            ++made;
            flag = resumable;
            folder = baseDirectory;
            return row.haveCache ? std::make_shared<FakeResumeCache>(row.couldNotOpen) : nullptr;
        };
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        const std::string baseDirectory = base_.str();
        configuration.baseDirectory = baseDirectory.c_str();
        configuration.resumableTransfers = row.resumableTransfers;
        auto engine = makeEngine(&configuration, parts);
        EXPECT_EQ(made, 1);
        EXPECT_EQ(flag, row.expectFlag);
        // Only the base folder's own name is checked, since the engine may pass a path built from
        // it.
        EXPECT_NE(folder.find(base_.path().filename().string()), std::string::npos) << folder;
        EXPECT_EQ(engine->getResumeCache() != nullptr, row.expectCache);
        EXPECT_EQ(log.contains("Initialize upload cache pointer success"), row.expectCache);
        // The failure line belongs to the case of no base directory at all, not to a cache that
        // fails to open.
        EXPECT_FALSE(log.contains("Initialize resume cache pointer failure"));
        engine->deinit();
    }
}

TEST_F(VeskEngineImplTest, NoConfigurationRecordDoesNotForceTheResumeCacheOpen) {
    vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
    // The flag starts true, so false after creation proves the maker ran and was told not to force
    // resumable transfers.
    bool flag = true;
    parts.makeResumeCache = [&](const std::string&, bool resumable) {
        flag = resumable;
        return std::make_shared<FakeResumeCache>(false);
    };
    auto engine = makeEngine(nullptr, parts);
    EXPECT_FALSE(flag);
    engine->deinit();
}

TEST_F(VeskEngineImplTest, WithoutABaseDirectoryThereIsNoResumeCache) {
    // Neither the configured folder nor the fallback can be made: both lie below a regular file.
    const std::filesystem::path blocker = home_.path() / "not-a-folder";
    // A regular file where a folder is needed makes any folder below it impossible to create.
    std::ofstream(blocker) << "x";
    // This points the fallback data folder below the same file, so the fallback fails as well.
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    LogRecorder log(VESK_LOG_LEVEL_INFO);
    vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
    int made = 0;
    parts.makeResumeCache = [&](const std::string&, bool) {
        ++made;
        return std::make_shared<FakeResumeCache>(false);
    };
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    const std::string unusable = (blocker / "engine").string();
    configuration.baseDirectory = unusable.c_str();
    auto engine = makeEngine(&configuration, parts);
    // Without a usable base directory, the maker is never called.
    EXPECT_EQ(made, 0);
    EXPECT_EQ(engine->getResumeCache(), nullptr);
    EXPECT_TRUE(log.contains("Initialize resume cache pointer failure"));
    engine->deinit();
}

TEST_F(VeskEngineImplTest, DeinitRunsOnceAndLaterOperationsAnswerReleased) {
    vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
    auto session = std::make_shared<FakeSession>();
    // The maker hands back the test's own session, so its invalidation count can be read after
    // deinit.
    parts.makeSession = [&](const vesk_configuration&, const void*) { return session; };
    auto factory = std::make_shared<vesktest::FakeTransferFactory>();
    parts.transferFactory = factory;
    auto engine = makeEngine(nullptr, parts);
    RecordingClient::registerAll(engine);
    EXPECT_EQ(engine->getSession(), session);

    engine->deinit();
    // The second deinit must do nothing: the count below stays at 1.
    engine->deinit();
    EXPECT_EQ(session->invalidations, 1);
    EXPECT_EQ(engine->getSession(), nullptr);
    // The registry is held weakly, and deinit drops the engine's strong hold on it.
    EXPECT_TRUE(engine->getCallbackRegistry().expired());
    unsigned long token = 0;
    EXPECT_EQ(engine->sendRequest(VESK_HTTP_VERB_GET, "https://x/", 0, false, nullptr, &token),
              VESK_ERROR_INSTANCE_RELEASED);
    // A released engine leaves the out-parameter untouched.
    EXPECT_EQ(token, 0u);
    EXPECT_EQ(engine->cancel(1), VESK_ERROR_INSTANCE_RELEASED);
    EXPECT_EQ(engine->pause(1, false), VESK_ERROR_INSTANCE_RELEASED);
    EXPECT_EQ(engine->resume(1, &token), VESK_ERROR_INSTANCE_RELEASED);
    EXPECT_EQ(engine->registerCompletionCallback(nullptr), VESK_ERROR_INSTANCE_RELEASED);
    // The default timeout getter still answers after deinit.
    EXPECT_EQ(engine->getDefaultTimeout(), 30u);
}

// The limit lies between the configured minimum and the most an engine runs (64): below the
// minimum it is refused, above 64 it is taken as 64, so no client can make the engine start
// threads without bound.
TEST_F(VeskEngineImplTest, WorkerPoolUpperLimitLiesBetweenTheMinimumAndSixtyFour) {
    struct Row {
        const char* name;
        unsigned limit;
        vesk_error expected;
        // A row with applied 0 expects the maximum to be unchanged.
        uint32_t applied;  // 0: the limit stays as it was
        const char* warning;
    };
    const Row rows[] = {
        {"below the minimum", 1, VESK_ERROR_INVALID_PARAMETERS, 0,
         "Cannot set worker pool upper limit to 1. Worker pool lower limit is 2"},
        {"at the minimum", 2, VESK_ERROR_NONE, 2, nullptr},
        {"above the configured maximum", 40, VESK_ERROR_NONE, 40, nullptr},
        {"at the most an engine runs", 64, VESK_ERROR_NONE, 64, nullptr},
        {"one above", 65, VESK_ERROR_NONE, 64, "Worker pool upper limit 65 is above the most an engine runs; using 64"},
        {"far above", 100000, VESK_ERROR_NONE, 64,
         "Worker pool upper limit 100000 is above the most an engine runs; using 64"},
        {"the largest value", 4294967295u, VESK_ERROR_NONE, 64,
         "Worker pool upper limit 4294967295 is above the most an engine runs; using 64"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestEngine engine = makeTestEngine();
        LogRecorder log;
        // The maximum is read before the call, so a refused limit can be checked against it.
        const uint32_t before = engine.handle->getStrategy().lock()->getMaxThreadCount();
        EXPECT_EQ(veskSetWorkerPoolUpperLimit(engine.handle, row.limit), row.expected);
        // Exactly the row's warning is expected, and rows with no warning expect no WARN line at
        // all.
        EXPECT_EQ(log.lines(VESK_LOG_LEVEL_WARN),
                  row.warning != nullptr ? std::vector<std::string>{row.warning} : std::vector<std::string>{});
        EXPECT_EQ(engine.handle->getStrategy().lock()->getMaxThreadCount(), row.applied != 0 ? row.applied : before);
        EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
    }
}

TEST_F(VeskEngineImplTest, ProxyCredentialsMarkTheSettingsSecureInEveryCase) {
    struct Row {
        const char* name;
        const char* user;
        const char* password;
        vesk_error expected;
        bool credentials;
    };
    const Row rows[] = {
        {"user and password", "proxy-user", "secret", VESK_ERROR_NONE, true},
        {"empty user", "", "secret", VESK_ERROR_INVALID_PARAMETERS, false},
        {"null user", nullptr, "secret", VESK_ERROR_INVALID_PARAMETERS, false},
        {"null password", "proxy-user", nullptr, VESK_ERROR_INVALID_PARAMETERS, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestEngine engine = makeTestEngine();
        EXPECT_EQ(veskSetSystemProxyCredentials(engine.handle, row.user, row.password), row.expected);
        // isSecure holds even for rows whose call is refused.
        EXPECT_TRUE(engine.handle->getProxyConfig().isSecure());
        // Credentials are stored only when both values are given and the user is not empty.
        EXPECT_EQ(engine.handle->getProxyConfig().hasCredentials(), row.credentials);
        EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
    }
}

TEST_F(VeskEngineImplTest, DataRatesInBytesPerSecondBecomeWholeKibibytesRoundedUp) {
    struct Row {
        const char* name;
        uint64_t bytesPerSecond;
        uint64_t target;
    };
    // Values round up to whole KiB, given in bytes: 1 becomes 1024 and 1025 becomes 2048.
    // UINT64_MAX stays UINT64_MAX instead of wrapping in the round-up.
    const Row rows[] = {
        {"no limit", 0, 0},
        {"one byte", 1, 1024},
        {"exactly one KiB", 1024, 1024},
        {"one byte over", 1025, 2048},
        {"largest", UINT64_MAX, UINT64_MAX},
    };
    // One engine serves every row, and each call overwrites both targets.
    TestEngine engine = makeTestEngine();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(veskSetTargetDataRates(engine.handle, row.bytesPerSecond, row.bytesPerSecond), VESK_ERROR_NONE);
        EXPECT_EQ(engine.handle->getStatsAggregator().getTargetUploadSpeed(), row.target);
        EXPECT_EQ(engine.handle->getStatsAggregator().getTargetDownloadSpeed(), row.target);
    }
    EXPECT_EQ(veskDestroy(&engine.handle), VESK_ERROR_NONE);
}

TEST_F(VeskEngineImplTest, NotifyErrorCallbackSendsTheCodeTextAndTheMessage) {
    struct Seen {
        vesk_error code = 0;
        std::string text;
    } seen;
    auto engine = makeEngine(nullptr, vesk::VeskEngineFactory::defaultParts());
    // No callback is registered yet, so this call must return without calling anything.
    static_cast<vesk::VeskEngineImpl&>(*engine).notifyErrorCallback(VESK_ERROR_TIMEOUT, "nobody listens", &seen);
    engine->registerErrorCallback([](vesk_engine_handle, vesk_error code, const char* text, void* context) {
        static_cast<Seen*>(context)->code = code;
        static_cast<Seen*>(context)->text = text;
    });
    static_cast<vesk::VeskEngineImpl&>(*engine).notifyErrorCallback(VESK_ERROR_TIMEOUT, "too slow", &seen);
    EXPECT_EQ(seen.code, VESK_ERROR_TIMEOUT);
    // The text is the code's name, a newline, then the message.
    EXPECT_EQ(seen.text, "Timeout\ntoo slow");
    engine->deinit();
}

// Engines share one log: the first initialisation opens it, later ones only count, and every
// engine teardown counts down, also that of an engine that never counted up.
TEST_F(VeskEngineImplTest, TwoEnginesShareTheLogByCountingInitialisations) {
    testsupport::TempDir firstFolder;
    testsupport::TempDir secondFolder;
    vesk_configuration first = vesk::VESKUtils::configInit(nullptr);
    const std::string firstPath = firstFolder.str();
    first.baseDirectory = firstPath.c_str();
    // The second configuration copies the first and differs only in its base directory.
    vesk_configuration second = first;
    const std::string secondPath = secondFolder.str();
    second.baseDirectory = secondPath.c_str();
    // The recorder is held by pointer, so it can be dropped once the callback is gone.
    auto log = std::make_unique<LogRecorder>();

    vesk_engine_handle a = veskCreate(&first);
    vesk_engine_handle b = veskCreate(&second);
    // Only the first engine opens the log; the second logs that it ignored a reinit to its own
    // folder.
    EXPECT_EQ(log->count("VESK Logging Started"), 1u);
    bool reinit = false;
    for (const LogRecorder::Line& line : log->lines()) {
        if (line.message.rfind("Ignoring attempt to reinit logging to ", 0) == 0) {
            reinit = true;
            EXPECT_NE(line.message.find(secondFolder.path().filename().string()), std::string::npos);
            EXPECT_NE(line.message.find("/vesk at level 3 retaining 3 days of logs"), std::string::npos);
        }
    }
    EXPECT_TRUE(reinit);

    // One of two closes: the callback still hears the log.
    EXPECT_EQ(veskDestroy(&a), VESK_ERROR_NONE);
    veskLog("test", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "after the first engine");
    // The message still reaches the recorder's callback.
    EXPECT_TRUE(log->contains("after the first engine"));
    // The last close also removes the logging callback.
    EXPECT_EQ(veskDestroy(&b), VESK_ERROR_NONE);
    veskLog("test", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "after the second engine");
    // After the last close, the recorder no longer receives log lines.
    EXPECT_FALSE(log->contains("after the second engine"));
    log.reset();

    // An engine without a base directory never counted an opening of the log, so its teardown
    // counts none down: the log that another engine opened goes on.
    vesk_engine_handle writer = veskCreate(&first);
    const std::filesystem::path blocker = home_.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    vesk_configuration none = vesk::VESKUtils::configInit(nullptr);
    const std::string unusable = (blocker / "engine").string();
    none.baseDirectory = unusable.c_str();
    // Creation still succeeds without a base directory; the engine just has no log and no cache.
    vesk_engine_handle withoutLog = veskCreate(&none);
    ASSERT_NE(withoutLog, nullptr);
    veskLog("test", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "written by the first engine's log");
    EXPECT_EQ(veskDestroy(&withoutLog), VESK_ERROR_NONE);
    veskLog("test", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "still written after it");
    // The recorder is gone, so what was written is read from the first engine's log files on disk.
    const std::string written = logFilesIn(firstFolder.path());
    EXPECT_NE(written.find("written by the first engine's log"), std::string::npos);
    EXPECT_NE(written.find("still written after it"), std::string::npos);
    EXPECT_EQ(veskDestroy(&writer), VESK_ERROR_NONE);
}

// A creation that fails after the engine opened the shared log counts it down again: the next
// engine's teardown is then the last close, which removes the logging callback.
TEST_F(VeskEngineImplTest, AnEngineWhoseCreationFailsLeavesTheLogUncounted) {
    struct Case {
        const char* part;
        // A plain function pointer works because the lambdas below capture nothing.
        void (*breakPart)(vesk::VeskEngineParts&);
    };
    const Case cases[] = {
        {"the resume cache",
         [](vesk::VeskEngineParts& parts) {
             parts.makeResumeCache = [](const std::string&, bool) -> std::shared_ptr<vesk::EngineResumeCache> {
                 throw std::runtime_error("no resume cache");
             };
         }},
        {"the session",
         [](vesk::VeskEngineParts& parts) {
             parts.makeSession = [](const vesk_configuration&, const void*) -> std::shared_ptr<vesk::EngineSession> {
                 throw std::runtime_error("no session");
             };
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.part);
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        const std::string folder = base_.str();
        configuration.baseDirectory = folder.c_str();
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        row.breakPart(parts);
        // Each broken part makes the test entry point throw after the log has been opened.
        EXPECT_THROW(makeEngine(&configuration, parts), std::runtime_error);

        auto log = std::make_unique<LogRecorder>();
        vesk_engine_handle engine = veskCreate(&configuration);
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(veskDestroy(&engine), VESK_ERROR_NONE);
        veskLog("test", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "after the only engine");
        // This engine's destroy was the last close, so the failed creation left no count behind.
        EXPECT_FALSE(log->contains("after the only engine"));
        log.reset();
        // The count is reset before the next case, whatever this one left.
        closeEveryLogInitialisation();
    }
}

}  // namespace
