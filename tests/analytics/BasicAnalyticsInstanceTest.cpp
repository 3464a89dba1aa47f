/*
 * Tests BasicAnalyticsInstance's choice to send an event now, keep it in a bounded cache or drop
 * it, and how it drains the cache as a batch or one event at a time. The fixture rebuilds the
 * instance, client log, logger and a counting guid provider before each test and again at the
 * start of each table row. The tests reach each state through init, registerUserDetails,
 * unregisterUserDetails, updateNetworkAvailability and the static enable and disable calls, then
 * inspect the ClientLog. ActingLogger runs an action when a chosen line is logged, which lets a
 * test act in the middle of an instance call.
 */
#include "analytics/BasicAnalyticsInstance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/AnalyticsUtils.h"
#include "analytics/LogManager.h"
#include "tests/analytics/InstanceTestSupport.h"

// The instance's decisions (send now, keep, drop, batch) are observed at its client boundary: a
// client that records its calls is installed with resetAnalyticsClient, which is how a client
// application replaces the ingest client. The real client and engine are exercised end to end in
// AnalyticsClientE2ETest.
namespace analytics {
namespace {

using testing::RecordingLogger;
using testing::ScopedAnalyticsState;

// One recorded call to the client: the subcategory and subtype, and the event fields as the client
// received them.
struct SentEvent {
    std::string subcategory;
    std::string subtype;
    EventMap event;
};

// Shared through shared_ptr between the test and RecordingClient, so it outlives the client and
// the test can read destroyed afterwards. Every field is guarded by mutex.
struct ClientLog {
    std::mutex mutex;
    std::vector<SentEvent> singles;
    std::vector<std::vector<SentEvent>> batches;
    std::vector<InitParams> updates;
    bool destroyed = false;
    // Runs inside sendEventsBatched, on the draining thread, before the batch is recorded.
    std::function<void()> onBatch;
};

// A client that records each call in the shared ClientLog and reports success, so the test sees
// exactly what the instance sent and in what order.
class RecordingClient : public IAnalyticsClient {
public:
    explicit RecordingClient(std::shared_ptr<ClientLog> log) : log_(std::move(log)) {}
    // Sets destroyed, so tests can check that resetAnalyticsClient deletes the client it replaces.
    ~RecordingClient() override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->destroyed = true;
    }
    int sendEvents(const std::string& subcategory, const std::string& subtype, const EventMap& event) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->singles.push_back({subcategory, subtype, event});
        // Every single send reports success (1). The tests expect 1 from the instance's sendEvents
        // for an immediate send.
        return 1;
    }
    void updateParams(const InitParams& params) override {
        std::lock_guard<std::mutex> lock(log_->mutex);
        log_->updates.push_back(params);
    }
    bool sendEventsBatched(const EventList& events) override {
        // The hook runs before the lock is taken. The hook may call send, which reaches sendEvents
        // and locks the same non-recursive mutex, so taking the lock first would deadlock.
        if (log_->onBatch) log_->onBatch();
        std::lock_guard<std::mutex> lock(log_->mutex);
        std::vector<SentEvent> batch;
        // Each EventList entry pairs a subcategory and subtype key with the event map; it is
        // flattened into a SentEvent.
        for (const auto& [kind, event] : events) batch.push_back({kind.first, kind.second, event});
        log_->batches.push_back(std::move(batch));
        return true;
    }

private:
    std::shared_ptr<ClientLog> log_;
};

// Loopback address on port 9; it is only handed to init as the ingest URL.
const char* const kUrl = "http://127.0.0.1:9/ingest";

class BasicAnalyticsInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    // A new instance with a new recording client and logger (table rows each start here).
    void fresh() {
        // The old instance is destroyed first, so it deletes its client before the new log and
        // logger take over.
        instance_.reset();
        log_ = std::make_shared<ClientLog>();
        logger_ = std::make_shared<RecordingLogger>();
        instance_ = std::make_unique<BasicAnalyticsInstance>();
        instance_->setLogger(logger_);
        instance_->resetAnalyticsClient(std::make_unique<RecordingClient>(log_));
        // guids_ is not reset here, so identifiers keep rising across rows. The lambda captures
        // this, so the instance must be gone before the fixture, which TearDown ensures.
        instance_->setGuidProvider([this] { return "guid-" + std::to_string(++guids_); });
    }
    void TearDown() override { instance_.reset(); }

    int send(const std::string& name, EventMap event = {}) {
        // content.name lets tests identify and order kept events. emplace leaves any content.name
        // the caller already set.
        event.emplace("content.name", name);
        return instance_->sendEvents("Usage", "click", std::move(event));
    }
    std::vector<SentEvent> singles() {
        // Returns a copy taken under the lock, so callers inspect a snapshot.
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->singles;
    }
    std::vector<std::vector<SentEvent>> batches() {
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->batches;
    }
    const RecordingLogger& logger() const { return *logger_; }

    // Declared first, so it is built before every other member and destroyed after them.
    ScopedAnalyticsState state_;
    std::shared_ptr<RecordingLogger> logger_;
    std::shared_ptr<ClientLog> log_;
    std::unique_ptr<BasicAnalyticsInstance> instance_;
    int guids_ = 0;
};

std::string field(const EventMap& event, const std::string& key) {
    auto found = event.find(key);
    // "<absent>" lets a missing key be told apart from a key set to empty text.
    return found == event.end() ? "<absent>" : found->second;
}

// An event is sent at once only when the instance is initialised, the network is up and there is a
// registered user or the event carries its own event.user_guid. A registered user fills
// event.user_guid only when the event has none. Any other event is kept with one level-2 log line
// and later goes out in a batch, not as a single.
TEST_F(BasicAnalyticsInstanceTest, EventIsSentOrKeptByInitialisationUserNetworkAndItsOwnUserField) {
    struct Row {
        const char* name;
        bool initialised;
        bool userRegistered;
        bool network;
        bool eventHasUserGuid;
        bool sentAtOnce;
    };
    const Row rows[] = {
        {"not initialised", false, true, true, true, false},
        {"not initialised, nothing else either", false, false, false, false, false},
        {"not initialised, own user field", false, false, true, true, false},
        {"user, network", true, true, true, false, true},
        {"user, network, own user field", true, true, true, true, true},
        {"user, no network", true, true, false, false, false},
        {"user, no network, own user field", true, true, false, true, false},
        {"no user, network, no user field", true, false, true, false, false},
        {"no user, network, own user field", true, false, true, true, true},
        {"no user, no network, own user field", true, false, false, true, false},
        {"no user, no network, no user field", true, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        if (row.initialised) {
            ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
            // init with testing::initParams registers user-1, as the "user, network" row shows, so
            // the no-user rows must unregister after init.
            if (!row.userRegistered) instance_->unregisterUserDetails();
        } else if (row.userRegistered) {
            // Without init, a user can still be registered beforehand; the event is kept all the
            // same.
            instance_->registerUserDetails("user-1");
        }
        instance_->updateNetworkAvailability(row.network);
        EventMap event;
        if (row.eventHasUserGuid) event["event.user_guid"] = "own-user";
        const int result = send("the event", event);
        EXPECT_EQ(result, row.sentAtOnce ? 1 : 0);
        EXPECT_EQ(singles().size(), row.sentAtOnce ? 1u : 0u);
        if (row.sentAtOnce) {
            EXPECT_EQ(field(singles()[0].event, "event.user_guid"), row.eventHasUserGuid ? "own-user" : "user-1");
            continue;
        }
        // Kept, not lost: it goes out in the first batch once sending is possible.
        EXPECT_EQ(logger().count(2,
                                 "Analytics Library is not initialized or user is not registered or network "
                                 "is not available."),
                  1u);
        // Restores whatever was missing: the network first, then init or registration. After both
        // steps, exactly one batch holding the kept event must have been sent.
        instance_->updateNetworkAvailability(true);
        if (!row.initialised) {
            ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
        } else {
            instance_->registerUserDetails("user-1");
        }
        ASSERT_EQ(batches().size(), 1u);
        ASSERT_EQ(batches()[0].size(), 1u);
        EXPECT_EQ(field(batches()[0][0].event, "content.name"), "the event");
        EXPECT_EQ(singles().size(), 0u);
    }
}

// Events beyond the bound are dropped, each with a level-2 log line, and init drains the kept ones
// as one batch, oldest first. When anything was dropped, one "buffer-count" event follows:
// event.count is the number batched and content.size the number dropped. For example, bound 5 and
// 8 sends give a batch of 5, event.count 5 and content.size 3.
TEST_F(BasicAnalyticsInstanceTest, CacheBoundDropsAndTheCountEventReportsThem) {
    struct Row {
        const char* name;
        uint64_t bound;
        int events;
        size_t batched;
        uint64_t dropped;
    };
    const Row rows[] = {
        {"default bound, one over", BasicAnalyticsInstance::kDefaultMaxCacheSize, 101, 100, 1},
        {"default bound, exactly full", BasicAnalyticsInstance::kDefaultMaxCacheSize, 100, 100, 0},
        {"small bound, three over", 5, 8, 5, 3},
        {"bound one, one event", 1, 1, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        const auto& logger = logger_;
        // Default rows leave the bound untouched to exercise kDefaultMaxCacheSize itself. Their
        // numbers (101 sent, 100 batched) fix that default at 100.
        if (row.bound != BasicAnalyticsInstance::kDefaultMaxCacheSize) instance_->setMaxCacheSize(row.bound);
        // Before init nothing is sent at once, so every send returns 0.
        for (int i = 0; i < row.events; ++i) EXPECT_EQ(send("e" + std::to_string(i)), 0);
        EXPECT_EQ(logger->count(2, "Could not add event to the cache as max cache size has been reached"), row.dropped);
        ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);

        ASSERT_EQ(batches().size(), 1u);
        const auto batch = batches()[0];
        ASSERT_EQ(batch.size(), row.batched);
        for (size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(field(batch[i].event, "content.name"), "e" + std::to_string(i));  // oldest first
        }
        EXPECT_EQ(logger->count(3, "Sending " + std::to_string(row.batched) + " events from cache"), 1u);
        if (row.dropped == 0) {
            EXPECT_TRUE(singles().empty());
            continue;
        }
        ASSERT_EQ(singles().size(), 1u);
        const SentEvent count = singles()[0];
        EXPECT_EQ(count.subcategory, "Cached Events");
        EXPECT_EQ(count.subtype, "buffer-count");
        EXPECT_EQ(field(count.event, "event.workflow"), "ZELM Analytics");
        EXPECT_EQ(field(count.event, "event.count"), std::to_string(row.batched));
        EXPECT_EQ(field(count.event, "content.size"), std::to_string(row.dropped));
        EXPECT_EQ(field(count.event, "event.type"), "info");
        EXPECT_EQ(field(count.event, "event.offline"), "true");
        // It is an event like any other: defaults and identifiers included.
        EXPECT_EQ(field(count.event, "event.user_guid"), "user-1");
        EXPECT_EQ(field(count.event, "source.name"), "Tessaline");
        EXPECT_NE(field(count.event, "event.guid"), "<absent>");
    }
}

// A bound of zero keeps nothing. No count event is sent either, although two events were dropped.
TEST_F(BasicAnalyticsInstanceTest, BoundOfZeroKeepsNothingAndReportsNothing) {
    instance_->setMaxCacheSize(0);
    EXPECT_EQ(send("a"), 0);
    EXPECT_EQ(send("b"), 0);
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    EXPECT_TRUE(batches().empty());
    EXPECT_TRUE(singles().empty());
}

// With batching off, kept events go out as singles in their original order, each with a level-4
// log line. No count event is sent even though the 101st event was dropped.
TEST_F(BasicAnalyticsInstanceTest, WithBatchingOffCachedEventsGoOneByOneWithoutCountEvent) {
    instance_->shouldBatchEvents(false);
    for (int i = 0; i < 101; ++i) send("e" + std::to_string(i));
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    EXPECT_TRUE(batches().empty());
    const auto sent = singles();
    ASSERT_EQ(sent.size(), 100u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].subcategory, "Usage");
        EXPECT_EQ(field(sent[i].event, "content.name"), "e" + std::to_string(i));
    }
    EXPECT_EQ(logger().count(4, "Sending cached event with subcategory: Usage and subtype: click"), 100u);
}

TEST_F(BasicAnalyticsInstanceTest, CountEventThatFindsTheCacheFullHandsItsDropsToTheNextOne) {
    instance_->setMaxCacheSize(2);
    // Bound 2: the first two sends are kept, the other three dropped.
    for (int i = 0; i < 5; ++i) send("early" + std::to_string(i));  // 2 kept, 3 dropped
    bool once = true;
    log_->onBatch = [&] {
        if (!once) return;
        once = false;
        // The network goes while the first batch is out; the cache fills again before the count
        // event is made, so the count event itself cannot be kept.
        instance_->updateNetworkAvailability(false);
        send("late0");
        send("late1");
    };
    // The hook refills the cache to its bound, so the count event for the three drops cannot be
    // kept and is not sent after the first batch.
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    ASSERT_EQ(batches().size(), 1u);
    EXPECT_TRUE(singles().empty());

    instance_->updateNetworkAvailability(true);
    // Bringing the network back drains late0 and late1 as a second batch. The count event follows
    // with event.count 2 and content.size 3, so the count event that failed is not added to the
    // drops.
    ASSERT_EQ(batches().size(), 2u);
    EXPECT_EQ(field(batches()[1][0].event, "content.name"), "late0");
    ASSERT_EQ(singles().size(), 1u);
    EXPECT_EQ(singles()[0].subtype, "buffer-count");
    EXPECT_EQ(field(singles()[0].event, "event.count"), "2");
    EXPECT_EQ(field(singles()[0].event, "content.size"), "3");  // the three first drops, not lost
}

// Runs an action once, when a chosen line is logged: the instance logs that an event will be kept
// after deciding so and before keeping it, which is where sending can become possible meanwhile.
class ActingLogger : public AnalyticsLogger {
public:
    ActingLogger(std::string line, std::function<void()> action) : line_(std::move(line)), action_(std::move(action)) {}
    void log(LogLevel, const std::string& message) override {
        // The action is moved out and cleared before it runs, so any line the action itself logs
        // cannot trigger it again.
        if (message != line_ || !action_) return;
        auto action = std::move(action_);
        action_ = nullptr;
        action();
    }

private:
    std::string line_;
    std::function<void()> action_;
};

// After init the network goes down. The hook brings it back after the instance decides to keep the
// event but before it is stored, so that drain finds an empty cache. The event must still go out
// in a batch of one instead of waiting for a later drain.
TEST_F(BasicAnalyticsInstanceTest, EventKeptJustAsSendingBecomesPossibleIsNotLeftBehind) {
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    instance_->updateNetworkAvailability(false);
    instance_->setLogger(std::make_shared<ActingLogger>(
        "Analytics Library is not initialized or user is not registered or network is not available.",
        [this] { instance_->updateNetworkAvailability(true); }));  // drains an empty cache
    EXPECT_EQ(send("in between"), 0);
    ASSERT_EQ(batches().size(), 1u);
    ASSERT_EQ(batches()[0].size(), 1u);
    EXPECT_EQ(field(batches()[0][0].event, "content.name"), "in between");
}

// Unregistering removes the event.user_guid default, and later events are kept. Registering user-2
// drains them with user-2 filled in, and afterwards sends go out at once.
TEST_F(BasicAnalyticsInstanceTest, EventWithoutUserIsKeptUntilAUserRegisters) {
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    instance_->unregisterUserDetails();
    EXPECT_FALSE(instance_->hasParam("event.user_guid"));
    EXPECT_EQ(logger().count(4, "Unregister User details for userId: user-1"), 1u);
    EXPECT_EQ(send("waiting"), 0);
    EXPECT_TRUE(singles().empty());

    EXPECT_TRUE(instance_->registerUserDetails("user-2"));
    EXPECT_EQ(logger().count(4, "Register User details for userId: user-2"), 1u);
    EXPECT_EQ(instance_->getValue("event.user_guid"), "user-2");
    ASSERT_EQ(batches().size(), 1u);
    ASSERT_EQ(batches()[0].size(), 1u);
    EXPECT_EQ(field(batches()[0][0].event, "event.user_guid"), "user-2");
    EXPECT_EQ(send("direct"), 1);
}

// The logger runs while registration is under way (its line comes once the user is in place): an
// event sent then, or a logout then, must see the user id and its default field as one.
TEST_F(BasicAnalyticsInstanceTest, RegistrationChangesTheUserAndItsFieldTogether) {
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    instance_->unregisterUserDetails();
    int during = -1;
    instance_->setLogger(std::make_shared<ActingLogger>("Register User details for userId: user-2",
                                                        [&] { during = send("during registration"); }));
    // The event sent inside registration must go out at once carrying user-2, so the user and its
    // field were already set together when the line was logged.
    EXPECT_TRUE(instance_->registerUserDetails("user-2"));
    EXPECT_EQ(during, 1) << "the event was dropped instead of sent or kept";
    ASSERT_EQ(singles().size(), 1u);
    EXPECT_EQ(field(singles()[0].event, "event.user_guid"), "user-2");

    instance_->setLogger(std::make_shared<ActingLogger>("Register User details for userId: user-3",
                                                        [this] { instance_->unregisterUserDetails(); }));
    // A logout run inside registration must win: the field is gone and the next event is kept (0)
    // rather than sent.
    EXPECT_TRUE(instance_->registerUserDetails("user-3"));
    // The logout came last: no user, and no stale user field on later events.
    EXPECT_FALSE(instance_->hasParam("event.user_guid"));
    EXPECT_EQ(send("after logout"), 0);
    EXPECT_EQ(singles().size(), 1u);
}

// With no guid provider, an event lacking event.guid is dropped, not kept, and returns 0. An event
// with its own guid is sent unchanged.
TEST_F(BasicAnalyticsInstanceTest, EventWithoutIdentifierIsDroppedWhenNoProviderIsSet) {
    instance_->setGuidProvider(nullptr);
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    EXPECT_EQ(send("no guid"), 0);
    EXPECT_TRUE(singles().empty());
    EXPECT_EQ(send("own guid", {{"event.guid", "g-own"}}), 1);
    ASSERT_EQ(singles().size(), 1u);
    EXPECT_EQ(field(singles()[0].event, "event.guid"), "g-own");

    // Nothing was kept either: the next drain has nothing to send.
    instance_->updateNetworkAvailability(true);
    // No batch follows, so the dropped event never entered the cache.
    EXPECT_TRUE(batches().empty());
}

// The provider's value is used only when the event has no event.guid. The first event gets guid-1;
// the second keeps its own.
TEST_F(BasicAnalyticsInstanceTest, ProviderFillsOnlyAMissingIdentifier) {
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    send("a");
    send("b", {{"event.guid", "mine"}});
    ASSERT_EQ(singles().size(), 2u);
    EXPECT_EQ(field(singles()[0].event, "event.guid"), "guid-1");
    EXPECT_EQ(field(singles()[1].event, "event.guid"), "mine");
}

// Values are escaped, and content.action and event.error_desc are then cut to 1024 bytes at a
// complete escape or UTF-8 sequence. Other fields are not cut. Unlike escapeJSON, a slash in a
// value stays as it is.
TEST_F(BasicAnalyticsInstanceTest, ValuesAreEscapedThenLongDescriptionsCutAtACompleteEscape) {
    struct Row {
        const char* name;
        std::string key;
        std::string value;
        std::string expected;
    };
    // Escaped, the quote takes two bytes, making 2001 bytes in all; it lies well inside the first
    // 1024, which are kept.
    const std::string longWithQuote = std::string(500, 'a') + "\"" + std::string(1499, 'b');
    // The quote's two-byte escape would fill bytes 1024 and 1025, so the cut stops at the 1023 'a'
    // bytes.
    const std::string quoteAtCut = std::string(1023, 'a') + "\"" + std::string(10, 'c');
    const std::string controlAtCut = std::string(1020, 'a') + "\x01" + std::string(10, 'c');
    // The two-byte UTF-8 sequence would fill bytes 1024 and 1025, so it is dropped whole.
    const std::string utf8AtCut = std::string(1023, 'a') + "\xc3\xa9" + "zz";
    const Row rows[] = {
        {"quote, 2000 bytes", "content.action", longWithQuote,
         (std::string(500, 'a') + "\\\"" + std::string(1499, 'b')).substr(0, 1024)},
        {"quote escape across the cut", "content.action", quoteAtCut, std::string(1023, 'a')},
        {"control escape across the cut", "event.error_desc", controlAtCut, std::string(1020, 'a')},
        {"UTF-8 sequence across the cut", "event.error_desc", utf8AtCut, std::string(1023, 'a')},
        {"exactly 1024 plain bytes stay", "content.action", std::string(1024, 'x'), std::string(1024, 'x')},
        {"other fields are not cut", "content.other", std::string(3000, 'y'), std::string(3000, 'y')},
        {"backslash and line feed", "content.other", "a\\b\nc", "a\\\\b\\nc"},
        {"slash alone is left", "content.other", "a/b", "a/b"},
    };
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The instance is initialised once for all rows, so recorded singles are cleared under
            // the lock before each row.
            std::lock_guard<std::mutex> lock(log_->mutex);
            log_->singles.clear();
        }
        send("v", {{row.key, row.value}});
        ASSERT_EQ(singles().size(), 1u);
        const std::string sent = field(singles()[0].event, row.key);
        EXPECT_EQ(sent, row.expected);
        EXPECT_TRUE(AnalyticsUtils::isJSONStringContent(sent));
    }
}

// init returns 0 when there is an app name and a user, whether passed now or registered earlier.
// It returns 1 without an app name or without any user. A user passed with a missing app name is
// still registered.
TEST_F(BasicAnalyticsInstanceTest, InitAnswersByItsParametersAndState) {
    struct Row {
        const char* name;
        bool userBefore;
        std::string userId;
        std::string appName;
        int expected;
        bool userAfter;
    };
    const Row rows[] = {
        {"app and user", false, "user-1", "Tessaline", 0, true},
        {"no app name", false, "user-1", "", 1, true},  // the user is registered all the same
        {"no user now or before", false, "", "Tessaline", 1, false},
        {"user registered before", true, "", "Tessaline", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh();
        if (row.userBefore) instance_->registerUserDetails("user-1");
        // The second argument of testing::initParams is the user id; an empty one passes no user.
        InitParams params = testing::initParams(kUrl, row.userId);
        params.appName = row.appName;
        EXPECT_EQ(instance_->init(params), row.expected);
        EXPECT_EQ(instance_->getValue("event.user_guid"), row.userAfter ? "user-1" : "");
        // Only a successful init adds the defaults and lets events through.
        EXPECT_EQ(instance_->hasParam("source.name"), row.expected == 0);
        EXPECT_EQ(send("probe"), row.expected == 0 ? 1 : 0);
    }
}

// A second init returns 3, hands the new parameters to the client's updateParams once and logs a
// level-4 line.
TEST_F(BasicAnalyticsInstanceTest, SecondInitHandsTheNewParametersToTheClient) {
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    EXPECT_EQ(logger().count(3, "Analytics Library Initialized successfully for appTessaline"), 1u);
    InitParams next = testing::initParams("http://127.0.0.1:9/other", "user-9");
    next.apiKey = "key-next";
    EXPECT_EQ(instance_->init(next), 3);
    std::lock_guard<std::mutex> lock(log_->mutex);
    ASSERT_EQ(log_->updates.size(), 1u);
    EXPECT_EQ(log_->updates[0].apiKey, "key-next");
    EXPECT_EQ(log_->updates[0].ingestUrl, "http://127.0.0.1:9/other");
    EXPECT_EQ(logger().count(4, "Library already initialized, updating init parameters."), 1u);
}

TEST_F(BasicAnalyticsInstanceTest, DefaultsAreAddedWhereTheEventLacksThem) {
    instance_->addParam("source.name", "preset");
    // setParams adds defaults that every later event receives unless the event sets the key
    // itself.
    EXPECT_TRUE(instance_->setParams({{"env.extra", "x"}, {"env.shared", "default"}}));
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    EXPECT_EQ(instance_->getValue("source.name"), "preset");  // init adds only absent keys
    // init fills the app-name field and the platform and OS version from AnalyticsUtils, and adds
    // no device field. getValue answers empty for an unknown key.
    EXPECT_EQ(instance_->getValue("env.com.name"), "Tessaline");
    EXPECT_EQ(instance_->getValue("source.platform"), AnalyticsUtils::getPlatformOSString());
    EXPECT_EQ(instance_->getValue("source.os_version"), AnalyticsUtils::getPlatformOSVersion());
    EXPECT_FALSE(instance_->hasParam("source.device"));
    EXPECT_EQ(instance_->getValue("missing"), "");

    send("e", {{"env.shared", "event's own"}});
    ASSERT_EQ(singles().size(), 1u);
    // The event's own value overrides the default of the same key.
    EXPECT_EQ(field(singles()[0].event, "env.shared"), "event's own");
    EXPECT_EQ(field(singles()[0].event, "env.extra"), "x");
    EXPECT_EQ(field(singles()[0].event, "source.name"), "preset");

    EXPECT_TRUE(instance_->deleteParam("env.extra"));
    EXPECT_FALSE(instance_->hasParam("env.extra"));
}

// disableAnalytics and enableAnalytics are static, so they act on every instance. While disabled,
// sends return 0 and nothing is kept, even after init.
TEST_F(BasicAnalyticsInstanceTest, DisabledAnalyticsSendsAndKeepsNothing) {
    IAnalyticsInstance::disableAnalytics();
    EXPECT_FALSE(IAnalyticsInstance::isAnalyticsEnabled());
    EXPECT_EQ(send("while disabled"), 0);
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    EXPECT_EQ(send("initialised but disabled"), 0);
    EXPECT_TRUE(singles().empty());
    EXPECT_TRUE(batches().empty());

    IAnalyticsInstance::enableAnalytics();
    EXPECT_TRUE(IAnalyticsInstance::isAnalyticsEnabled());
    instance_->updateNetworkAvailability(true);
    EXPECT_TRUE(batches().empty());  // nothing was kept while disabled
    EXPECT_EQ(send("enabled"), 1);
}

// An event kept before disabling stays in the cache. Neither an init while disabled nor enabling
// alone drains it; the next network update does.
TEST_F(BasicAnalyticsInstanceTest, DisabledAnalyticsDoesNotDrainTheCache) {
    send("kept");
    IAnalyticsInstance::disableAnalytics();
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);
    EXPECT_TRUE(batches().empty());
    IAnalyticsInstance::enableAnalytics();  // enabling alone does not drain
    EXPECT_TRUE(batches().empty());
    instance_->updateNetworkAvailability(true);
    ASSERT_EQ(batches().size(), 1u);
    EXPECT_EQ(field(batches()[0][0].event, "content.name"), "kept");
}

// resetAnalyticsClient deletes the previous client, as its destroyed flag shows, and
// getIAnalyticsClient returns the new one. init keeps a client set beforehand. After a reset to
// nullptr there is no client and sends return 0.
TEST_F(BasicAnalyticsInstanceTest, ResetClientDeletesThePreviousOneAndHandsOutTheNew) {
    auto secondLog = std::make_shared<ClientLog>();
    auto second = std::make_unique<RecordingClient>(secondLog);
    IAnalyticsClient* secondRaw = second.get();
    instance_->resetAnalyticsClient(std::move(second));
    EXPECT_TRUE(log_->destroyed);
    EXPECT_EQ(instance_->getIAnalyticsClient(), secondRaw);
    ASSERT_EQ(instance_->init(testing::initParams(kUrl)), 0);  // keeps the client it was given
    EXPECT_EQ(instance_->getIAnalyticsClient(), secondRaw);
    send("e");
    EXPECT_EQ(secondLog->singles.size(), 1u);

    instance_->resetAnalyticsClient(nullptr);
    EXPECT_TRUE(secondLog->destroyed);
    EXPECT_EQ(instance_->getIAnalyticsClient(), nullptr);
    EXPECT_EQ(send("no client"), 0);
}

// createInstance with kBasic yields a BasicAnalyticsInstance that starts without a client, held in
// an AnalyticsInstancePtr. The deleter also accepts a null pointer.
TEST_F(BasicAnalyticsInstanceTest, FactoryMadeInstanceIsDeletedThroughTheDeleter) {
    AnalyticsInstancePtr made = IAnalyticsInstance::createInstance(InstanceType::kBasic);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<BasicAnalyticsInstance*>(made.get()), nullptr);
    EXPECT_EQ(made->getIAnalyticsClient(), nullptr);
    AnalyticsInstanceDeleter()(nullptr);  // an empty pointer is ignored
}

TEST_F(BasicAnalyticsInstanceTest, SetLoggerRefusesAnEmptyLogger) {
    // setLogger refuses nullptr and keeps the logger already set in LogManager; resetLogger is
    // what clears it.
    EXPECT_FALSE(instance_->setLogger(nullptr));
    EXPECT_TRUE(LogManager::isLoggerSet());
    instance_->resetLogger();
    EXPECT_FALSE(LogManager::isLoggerSet());
}

}  // namespace
}  // namespace analytics
