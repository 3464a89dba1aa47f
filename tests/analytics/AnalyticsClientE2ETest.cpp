// The analytics client end to end: the instance, the ingest client, the shared HTTP client and the
// transfer engine's stream stack, posting to a recording HTTP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analytics/AnalyticsEngineHandlers.h"
#include "analytics/AnalyticsUtils.h"
#include "analytics/BasicAnalyticsInstance.h"
#include "analytics/IAnalyticsInstance.h"
#include "analytics/VESKClient.h"
#include "analytics/VeskInstanceManager.h"
#include "tests/analytics/InstanceTestSupport.h"
#include "tests/analytics/TextShape.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"

namespace analytics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Envelope;
using testing::parseBody;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// Every test posts here unless it points the instance elsewhere. SetUp registers the default
// handler for this path, and tests that need other answers call on() again for the same path.
constexpr const char* kPath = "/ingest";

// The server's answer: a 200 that echoes the request id, as the ingest service does.
ScriptedResponse answerWith(int status, const std::string& reason, const RecordedRequest& request) {
    // The body is always {"ok":true}, whatever the status, so the server-error test can expect
    // that exact text in the logged response body.
    ScriptedResponse response = ScriptedResponse::withStatus(status, reason, "{\"ok\":true}");
    // The id is echoed back under the name X-Request-ID only when the request carried one. A
    // request without the header gets no echo.
    if (auto id = request.header("X-Request-Id")) response.headers.emplace_back("X-Request-ID", *id);
    return response;
}

using testsupport::eventually;

// The shared HTTP client's requests still in flight; takes and gives back one use of it.
size_t pendingRequests() {
    // Getting the shared instance counts as one use, so destroyVeskInstance must follow on every
    // path. Otherwise TearDown's check that no clients remain would fail.
    std::shared_ptr<IHTTPClient> shared = VeskInstanceManager::getVeskInstance();
    size_t pending = 0;
    // A shared client that is not a VESKClient reports zero pending requests.
    if (auto client = std::dynamic_pointer_cast<VESKClient>(shared)) pending = client->getPendingRequestCountForTest();
    VeskInstanceManager::destroyVeskInstance(shared);
    return pending;
}

// Each test gets its own scoped state, a loopback server and a created but uninitialised instance.
// Tests call init() themselves, so a test can send before init and have those events cached.
class AnalyticsClientE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.on(kPath, [](const RecordedRequest& request) { return answerWith(200, "OK", request); });
        instance_ = makeInstance();
    }
    void TearDown() override {
        // The instance goes first so its client use is given back. Teardowns it hands off may
        // still be running, hence the wait of up to ten seconds before counting clients.
        instance_.reset();
        EXPECT_TRUE(VESKClient::waitForHandedOffTeardownsForTest(10s));
        EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    }

    // The provider numbers events guid-1, guid-2 and so on, in the order the instance asks for
    // ids. The counter lives in the fixture, so it keeps counting across instances within one
    // test.
    AnalyticsInstancePtr makeInstance() {
        AnalyticsInstancePtr made = IAnalyticsInstance::createInstance(InstanceType::kBasic);
        made->setLogger(state_.logger());
        made->setGuidProvider([this] { return "guid-" + std::to_string(++guids_); });
        return made;
    }
    // The tests expect 0 from a first init and 3 from an init of an instance that is already
    // initialised.
    int init(const std::string& userId = "user-1") {
        return instance_->init(testing::initParams(server_.url(kPath), userId));
    }
    // emplace leaves a content.name already present in the event untouched. The tests expect
    // sendEvents to return 1 when the event goes to the engine at once. They expect 0 when it is
    // kept (offline, before init, no user) or dropped at the cache bound.
    int send(const std::string& name, EventMap event = {}) {
        event.emplace("content.name", name);
        return instance_->sendEvents("Usage", "click", std::move(event));
    }
    // dynamic_cast to a reference throws std::bad_cast if createInstance(kBasic) ever yields
    // another type.
    BasicAnalyticsInstance& basic() { return dynamic_cast<BasicAnalyticsInstance&>(*instance_); }
    testing::RecordingLogger& logger() { return *state_.logger(); }

    // Every envelope the server received, by its "content.name".
    std::map<std::string, Envelope> envelopesByName() {
        std::map<std::string, Envelope> out;
        for (const RecordedRequest& request : server_.requests()) {
            for (Envelope& envelope : parseBody(request.body)) {
                // The cache-bound test relies on an event without content.name showing up here
                // under "<absent>".
                const std::string name = envelope.field("content.name");
                // A repeated name fails the test, because the later copy would otherwise silently
                // overwrite the first.
                EXPECT_EQ(out.count(name), 0u) << "delivered twice: " << name;
                out[name] = std::move(envelope);
            }
        }
        return out;
    }

    testsupport::ScopedHome home_;
    // Supplies the recording logger that every instance made by makeInstance writes to.
    testing::ScopedAnalyticsState state_;
    LoopbackHttpServer server_;
    std::atomic<int> guids_{0};
    AnalyticsInstancePtr instance_;  // after the server: it goes first
};

TEST_F(AnalyticsClientE2ETest, RequestCarriesTheHeadersInTheEnginesOrderAndTheEventFieldByField) {
    struct Row {
        const char* name;
        EventMap extra;
        bool idFromEvent;
    };
    // Both rows go through one initialised instance, so request i and guid-(i+1) belong to row i.
    const Row rows[] = {
        {"request id generated", {}, false},
        {"request id from the event", {{"event.request_guid", "rq-42"}}, true},
    };
    ASSERT_EQ(init(), 0);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // The envelope's time must fall between this reading and the one after delivery. EXPECT_LE
        // compares the stamps as strings, so the bracket relies on both sharing one fixed-width
        // layout.
        const std::string before = AnalyticsUtils::getUTCTime();
        ASSERT_EQ(send(row.name, row.extra), 1);
        ASSERT_TRUE(server_.waitForRequests(i + 1, 10s));
        // A request is recorded when its head arrives, so the count alone can still see a partial
        // body. This polls until the body is complete.
        ASSERT_TRUE(eventually([&] { return server_.requests()[i].bodyComplete; }));
        const std::string after = AnalyticsUtils::getUTCTime();
        const RecordedRequest request = server_.requests()[i];

        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, kPath);
        const std::string requestId = request.header("X-Request-Id").value_or("");
        if (row.idFromEvent) {
            EXPECT_EQ(requestId, "rq-42");
        } else {
            EXPECT_TRUE(testing::isUuidV4(requestId)) << requestId;
        }
        // Compared as an ordered list, so order and spelling matter. Host carries the server's
        // port, X-Request-Id is whatever the request carried, and Content-Length must equal the
        // received body size.
        const testsupport::HeaderList expected = {
            {"Host", "127.0.0.1:" + std::to_string(server_.port())},
            {"User-Agent", "Fennoway"},
            {"X-Request-Id", requestId},
            {"cache-control", "non-cache"},
            {"x-api-key", "key-0123"},
            {"Content-Type", "application/json"},
            {"Content-Length", std::to_string(request.body.size())},
        };
        EXPECT_EQ(request.headers, expected);

        const std::vector<Envelope> envelopes = parseBody(request.body);
        // Sent online, each event leaves in a request of its own.
        ASSERT_EQ(envelopes.size(), 1u);
        const Envelope& envelope = envelopes[0];
        EXPECT_EQ(envelope.project, "catalogue");
        EXPECT_EQ(envelope.environment, "prod");
        EXPECT_EQ(envelope.ingesttype, "halvent");
        EXPECT_TRUE(testing::isUtcStamp(envelope.time)) << envelope.time;
        EXPECT_LE(before, envelope.time);
        EXPECT_LE(envelope.time, after);
        // event.guid is guid-(i+1) because the counter starts at 0 and each row sends exactly one
        // event. The row's extra fields are merged in just below.
        std::map<std::string, std::string> expectedData = {
            {"event.category", "DESKTOP"},
            {"event.subcategory", "Usage"},
            {"event.subtype", "click"},
            {"content.name", row.name},
            {"event.guid", "guid-" + std::to_string(i + 1)},
            {"event.user_guid", "user-1"},
            {"source.name", "Tessaline"},
            {"env.com.name", "Tessaline"},
            {"source.platform", AnalyticsUtils::getPlatformOSString()},
            {"source.os_version", AnalyticsUtils::getPlatformOSVersion()},
        };
        for (const auto& [key, value] : row.extra) expectedData[key] = value;
        std::map<std::string, std::string> data;
        // Building the map from the ordered pair list catches a repeated key, which comparing two
        // maps would hide.
        for (const auto& [key, value] : envelope.data) {
            EXPECT_EQ(data.count(key), 0u) << "twice: " << key;
            data[key] = value;
        }
        EXPECT_EQ(data, expectedData);
        // The three fixed fields come first, in this order.
        ASSERT_GE(envelope.data.size(), 3u);
        EXPECT_EQ(envelope.data[0].first, "event.category");
        EXPECT_EQ(envelope.data[1].first, "event.subcategory");
        EXPECT_EQ(envelope.data[2].first, "event.subtype");
    }
}

TEST_F(AnalyticsClientE2ETest, EventsKeptOfflineArriveInBodiesOfTenTenAndFive) {
    ASSERT_EQ(init(), 0);
    // Offline sends return 0: the events are kept, and nothing may reach the server within 300 ms.
    instance_->updateNetworkAvailability(false);
    std::set<std::string> names;
    for (int i = 0; i < 25; ++i) {
        names.insert("offline-" + std::to_string(i));
        EXPECT_EQ(send("offline-" + std::to_string(i)), 0);
    }
    EXPECT_FALSE(server_.waitForRequests(1, 300ms));

    instance_->updateNetworkAvailability(true);
    // Twenty-five kept events leave as three requests. The sizes are sorted before comparing, so
    // the test does not fix which batch goes first.
    ASSERT_TRUE(server_.waitForRequests(3, 10s));
    ASSERT_TRUE(eventually([&] {
        auto requests = server_.requests();
        return std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.bodyComplete; });
    }));
    EXPECT_FALSE(server_.waitForRequests(4, 500ms));  // no count event: nothing was dropped

    std::vector<size_t> sizes;
    std::set<std::string> requestIds;
    for (const RecordedRequest& request : server_.requests()) {
        sizes.push_back(parseBody(request.body).size());
        requestIds.insert(request.header("X-Request-Id").value_or(""));
    }
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{5, 10, 10}));
    // One request id tracks the whole drain.
    EXPECT_EQ(requestIds.size(), 1u);

    std::set<std::string> delivered;
    std::set<std::string> guids;
    for (const auto& [name, envelope] : envelopesByName()) {
        delivered.insert(name);
        guids.insert(envelope.field("event.guid"));
        EXPECT_EQ(envelope.field("event.user_guid"), "user-1");
    }
    EXPECT_EQ(delivered, names);
    EXPECT_EQ(guids.size(), 25u);
    // A single level-3 line announces the whole drain, not one line per batch.
    EXPECT_EQ(logger().count(3, "Sending 25 events from cache"), 1u);
}

TEST_F(AnalyticsClientE2ETest, CacheBoundDropsBeyondItAndTheCountEventReportsTheDrops) {
    // The bound is set before init, so all eight sends go to the cache. The first five fit, and
    // each of the other three logs the bound warning.
    basic().setMaxCacheSize(5);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(send("early-" + std::to_string(i)), 0);
    EXPECT_EQ(logger().count(2, "Could not add event to the cache as max cache size has been reached"), 3u);
    ASSERT_EQ(init(), 0);

    // The test expects the five cached events and the count event in exactly two requests, with no
    // third arriving within 500 ms.
    ASSERT_TRUE(server_.waitForRequests(2, 10s));
    ASSERT_TRUE(eventually([&] {
        auto requests = server_.requests();
        return requests.size() >= 2 && requests[0].bodyComplete && requests[1].bodyComplete;
    }));
    EXPECT_FALSE(server_.waitForRequests(3, 500ms));
    auto byName = envelopesByName();
    ASSERT_EQ(byName.count("<absent>"), 1u);  // the count event has no name of ours
    const Envelope count = byName["<absent>"];
    byName.erase("<absent>");
    EXPECT_EQ(byName.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(byName.count("early-" + std::to_string(i)), 1u);

    EXPECT_EQ(count.field("event.subcategory"), "Cached Events");
    EXPECT_EQ(count.field("event.subtype"), "buffer-count");
    EXPECT_EQ(count.field("event.workflow"), "ZELM Analytics");
    // event.count is the five events kept, and content.size the three dropped: eight sent minus
    // the bound of five.
    EXPECT_EQ(count.field("event.count"), "5");
    EXPECT_EQ(count.field("content.size"), "3");
    EXPECT_EQ(count.field("event.type"), "info");
    EXPECT_EQ(count.field("event.offline"), "true");
    EXPECT_EQ(count.field("event.user_guid"), "user-1");
    EXPECT_EQ(count.field("source.name"), "Tessaline");
}

TEST_F(AnalyticsClientE2ETest, NeverMoreThanTwoRequestsAreInFlightAtTheServer) {
    // Each request stays a while at the server after its body, so overlapping requests show.
    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    constexpr auto kLinger = 40ms;
    server_.on(kPath, [&](const RecordedRequest& request) {
        size_t arrived = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrivals.push_back(Clock::now());
            arrived = arrivals.size();
        }
        ScriptedResponse response = answerWith(200, "OK", request);
        // Every response waits kLinger before its head. Only the first two arrivals are also held
        // until released; an empty hold name holds nothing.
        response.delayBeforeHead = kLinger;
        response.holdBeforeHead = arrived <= 2 ? "first two" : "";
        return response;
    });
    ASSERT_EQ(init(), 0);
    // Online and initialised, each send returns 1 because it is handed to the engine at once.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(send("direct-" + std::to_string(i)), 1);

    // While the first two are held, no third request starts.
    ASSERT_TRUE(server_.waitForRequests(2, 10s));
    // With two requests held, 700 ms without a third shows the engine keeps at most two requests
    // in flight.
    EXPECT_FALSE(server_.waitForRequests(3, 700ms));
    server_.release("first two");
    ASSERT_TRUE(server_.waitForRequests(12, 20s));
    // Each poll takes and gives back one use of the shared client.
    ASSERT_TRUE(eventually([] { return pendingRequests() == 0; }, 20s));

    // A request is at the server from its arrival until at least kLinger later; the next one can
    // only start after an earlier one's answer, so no instant may lie in three such spans.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(arrivals.size(), 12u);
    // For each arrival t, this counts arrivals s with s <= t < s + kLinger. For example, at 45 ms
    // with arrivals at 0, 10 and 45 ms, the one from 0 closed at 40 ms, so only two are open.
    size_t peak = 0;
    for (const auto& t : arrivals) {
        size_t open = 0;
        for (const auto& s : arrivals) open += (s <= t && t < s + kLinger) ? 1 : 0;
        peak = std::max(peak, open);
    }
    EXPECT_LE(peak, 2u);
    EXPECT_EQ(envelopesByName().size(), 12u);
}

TEST_F(AnalyticsClientE2ETest, TeardownWithHeldRequestsReturnsPromptlyAndTheQueuedOnesNeverArrive) {
    server_.on(kPath, [](const RecordedRequest& request) {
        ScriptedResponse response = answerWith(200, "OK", request);
        // Every request is held until released, so the engine's two slots stay busy and the other
        // ten stay queued.
        response.holdBeforeHead = "held";
        return response;
    });
    ASSERT_EQ(init(), 0);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(send("held-" + std::to_string(i)), 1);
    ASSERT_TRUE(server_.waitForRequests(2, 10s));
    ASSERT_TRUE(server_.waitUntilHeld("held", 10s));
    EXPECT_FALSE(server_.waitForRequests(3, 300ms));

    // The held requests end only when the server lets them go, which it does after the teardown,
    // or at their own time-out: a teardown that waited for them would take nearly that long however
    // fast the machine, and one that gives them up takes nowhere near half of it however loaded.
    const auto start = Clock::now();
    instance_.reset();  // the last ingest client: the engine goes with it
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(kAnalyticsRequestTimeoutSeconds) / 2)
        << "teardown took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
    ASSERT_TRUE(VESKClient::waitForHandedOffTeardownsForTest(10s));
    // Taken after the handed-off teardowns finish, so any later line could only come from a
    // handler that ran after the engine was gone.
    const size_t linesAtTeardown = logger().size();

    // The held connections were given up; the ten queued requests never left.
    EXPECT_TRUE(server_.waitForConnectionsClosed(10s));
    EXPECT_EQ(server_.requestCount(), 2u);
    // Releasing the hold now must not let any of the queued requests through.
    server_.release("held");
    EXPECT_FALSE(server_.waitForRequests(3, 300ms));
    EXPECT_EQ(logger().size(), linesAtTeardown);  // no handler ran after the engine went

    // A new instance starts a new engine and delivers.
    server_.on(kPath, [](const RecordedRequest& request) { return answerWith(200, "OK", request); });
    instance_ = makeInstance();
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(send("after"), 1);
    ASSERT_TRUE(server_.waitForRequests(3, 10s));
    // The new instance holds one client use again.
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 1u);
}

TEST_F(AnalyticsClientE2ETest, ServerErrorIsLoggedAndNotSentAgain) {
    server_.on(kPath, [](const RecordedRequest& request) { return answerWith(500, "Internal Server Error", request); });
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(send("failing"), 1);
    // waitForLine returns the first matching line at that level, or, as the refused-connection
    // test relies on, an empty string once its wait runs out.
    const std::string line = logger().waitForLine(4, "Response status code for requestId ", 10s);
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    const std::string requestId = server_.requests()[0].header("X-Request-Id").value_or("?");
    // A 500 is logged by status class, and the logged body is the handler's fixed text even on an
    // error.
    EXPECT_EQ(line, "Response status code for requestId " + requestId + " is: HTTP Status 5xx (Server Error)");
    EXPECT_EQ(logger().waitForLine(4, "Response body for requestId ", 10s),
              "Response body for requestId " + requestId + " is: {\"ok\":true}");
    ASSERT_TRUE(eventually([] { return pendingRequests() == 0; }));
    EXPECT_FALSE(server_.waitForRequests(2, 500ms));  // delivered at most once

    // The client goes on working.
    ASSERT_EQ(send("next"), 1);
    EXPECT_TRUE(server_.waitForRequests(2, 10s));
}

TEST_F(AnalyticsClientE2ETest, RefusedConnectionEndsTheRequestAndTheClientGoesOn) {
    // Its port is used as a target that no server answers, so the request ends on the error path.
    const testsupport::RefusingPort refusing;
    const uint16_t closedPort = refusing.port();
    InitParams params = testing::initParams("http://127.0.0.1:" + std::to_string(closedPort) + kPath);
    ASSERT_EQ(instance_->init(params), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send("refused-" + std::to_string(i)), 1);  // handed over
    ASSERT_TRUE(eventually([] { return pendingRequests() == 0; }));
    // An empty result after 200 ms means no status line was logged, because a refused request
    // never gets a response.
    EXPECT_EQ(logger().waitForLine(4, "Response status code", 200ms), "");  // error path, no response

    // The same instance reaches a server that answers once it is pointed there.
    EXPECT_EQ(init(), 3);
    ASSERT_EQ(send("reached"), 1);
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    // Only the first 35 characters, the fixed prefix, are compared, because the request id is not
    // known here.
    EXPECT_EQ(logger().waitForLine(4, "Response status code for requestId ", 10s).substr(0, 35),
              "Response status code for requestId ");
}

TEST_F(AnalyticsClientE2ETest, EveryBodyParsesWhateverTheEventHolds) {
    std::string allControls;
    // All thirty-two bytes from 0x00 to 0x1F, NUL included, each of which needs escaping in JSON.
    for (int c = 0; c < 0x20; ++c) allControls += static_cast<char>(c);
    struct Row {
        const char* name;
        std::string key;
        std::string value;
        std::string subcategory;
        bool cut;
    };
    // The cut rows put an escape or a multibyte character right at the end. For example, 1023
    // letters plus a quote would escape to 1025 bytes, so the value must end before the quote.
    const Row rows[] = {
        {"quotes", "content.text", "say \"hi\" \"", "Usage", false},
        {"backslashes", "content.text", "C:\\dir\\", "Usage", false},
        {"every control byte", "content.text", allControls, "Usage", false},
        {"slash, DEL and UTF-8", "content.text", "a/b\x7f \xc3\xa9\xe2\x82\xac", "Usage", false},
        {"quote in the key", "content.\"key\"", "v", "Usage", false},
        {"control byte in the key", "content.\tkey\\", "v", "Usage", false},
        {"quote in the subcategory", "content.text", "v", "Us\"age\\", false},
        {"cut inside a quote escape", "content.action", std::string(1023, 'a') + "\"tail", "Usage", true},
        {"cut inside a backslash escape", "content.action", std::string(1023, 'b') + "\\tail", "Usage", true},
        {"cut inside a control escape", "event.error_desc", std::string(1021, 'c') + "\x01tail", "Usage", true},
        {"cut inside UTF-8", "event.error_desc", std::string(1022, 'd') + "\xe2\x82\xac", "Usage", true},
    };
    ASSERT_EQ(init(), 0);
    // Each row goes out twice: on its own and inside a batch from the cache.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "single" : "batched");
        const size_t before = server_.requestCount();
        if (pass == 1) instance_->updateNetworkAvailability(false);
        for (size_t i = 0; i < std::size(rows); ++i) {
            EventMap event = {{rows[i].key, rows[i].value},
                              {"content.name", std::to_string(pass) + "-" + std::to_string(i)}};
            instance_->sendEvents(rows[i].subcategory, "type", std::move(event));
        }
        if (pass == 1) instance_->updateNetworkAvailability(true);
        // In pass 0 each row goes out on its own, giving eleven requests. In pass 1 the eleven
        // kept events are expected in two bodies, one of ten and one of one.
        const size_t expectedRequests = pass == 0 ? std::size(rows) : 2;
        ASSERT_TRUE(server_.waitForRequests(before + expectedRequests, 10s));
        ASSERT_TRUE(eventually([&] {
            auto requests = server_.requests();
            return std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.bodyComplete; });
        }));
    }
    auto byName = envelopesByName();
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < std::size(rows); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(row.name);
            // Names are pass-index, so the single and batched copies of each row are told apart.
            const auto found = byName.find(std::to_string(pass) + "-" + std::to_string(i));
            ASSERT_NE(found, byName.end());
            const Envelope& envelope = found->second;
            EXPECT_EQ(envelope.field("event.subcategory"), row.subcategory);
            ASSERT_EQ(envelope.fieldCount(row.key), 1u);
            const std::string value = envelope.field(row.key);
            if (!row.cut) {
                EXPECT_EQ(value, row.value);
                continue;
            }
            // Cut at the last complete character before 1024 written bytes.
            EXPECT_EQ(row.value.compare(0, value.size(), value), 0);
            // Re-escaping the delivered value must still fit the bound, so the cut was made on
            // escaped length, not raw length.
            EXPECT_LE(AnalyticsUtils::escapeJSON(value).size(), BasicAnalyticsInstance::kMaxDescriptionBytes);
            EXPECT_GE(value.size(), 1019u);
        }
    }
}

TEST_F(AnalyticsClientE2ETest, BodyOverOneMebibyteArrivesWhole) {
    // Ten kept events of over 150000 bytes each leave in one batch, and 1500000 bytes exceeds one
    // mebibyte (1048576).
    const std::string big(150000, 'z');
    ASSERT_EQ(init(), 0);
    instance_->updateNetworkAvailability(false);
    for (int i = 0; i < 10; ++i) send("big-" + std::to_string(i), {{"content.blob", big + std::to_string(i)}});
    instance_->updateNetworkAvailability(true);
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    ASSERT_TRUE(eventually([&] { return server_.requests()[0].bodyComplete; }, 20s));
    const RecordedRequest request = server_.requests()[0];
    EXPECT_GT(request.body.size(), size_t{1} << 20);
    EXPECT_EQ(request.header("Content-Length").value_or(""), std::to_string(request.body.size()));
    const auto envelopes = parseBody(request.body);
    ASSERT_EQ(envelopes.size(), 10u);
    for (const Envelope& envelope : envelopes) {
        const std::string name = envelope.field("content.name");
        // substr(4) drops "big-", leaving the digit that was appended to this event's blob.
        EXPECT_EQ(envelope.field("content.blob"), big + name.substr(4));
    }
}

TEST_F(AnalyticsClientE2ETest, DisabledAnalyticsPostsNothingUntilEnabledAgain) {
    ASSERT_EQ(init(), 0);
    // disableAnalytics is static, so it is not tied to this instance. The send while disabled
    // returns 0.
    IAnalyticsInstance::disableAnalytics();
    EXPECT_EQ(send("disabled"), 0);
    // Reporting the network as available must not bring any delivery while analytics stay
    // disabled.
    instance_->updateNetworkAvailability(true);
    EXPECT_FALSE(server_.waitForRequests(1, 300ms));
    IAnalyticsInstance::enableAnalytics();
    EXPECT_EQ(send("enabled"), 1);
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    EXPECT_FALSE(server_.waitForRequests(2, 300ms));
    ASSERT_TRUE(eventually([&] { return server_.requests()[0].bodyComplete; }));
    EXPECT_EQ(envelopesByName().count("enabled"), 1u);
}

TEST_F(AnalyticsClientE2ETest, EventsOfNoUserWaitForTheNextUserAndGoOutUnderIt) {
    ASSERT_EQ(init(), 0);
    // With no user registered, sends return 0 and are kept. Registering user-2 then sends them,
    // stamped with the new user.
    EXPECT_TRUE(instance_->unregisterUserDetails());
    EXPECT_EQ(send("anonymous"), 0);
    EXPECT_FALSE(server_.waitForRequests(1, 300ms));
    EXPECT_TRUE(instance_->registerUserDetails("user-2"));
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    ASSERT_TRUE(eventually([&] { return server_.requests()[0].bodyComplete; }));
    const auto byName = envelopesByName();
    ASSERT_EQ(byName.count("anonymous"), 1u);
    EXPECT_EQ(byName.at("anonymous").field("event.user_guid"), "user-2");
}

TEST_F(AnalyticsClientE2ETest, SecondInitChangesWhereAndWithWhichKeyEventsGo) {
    ASSERT_EQ(init(), 0);
    InitParams next = testing::initParams(server_.url("/other"));
    next.apiKey = "key-next";
    server_.on("/other", [](const RecordedRequest& request) { return answerWith(200, "OK", request); });
    // A second init returns 3, and the new URL and api key apply to the events sent after it.
    EXPECT_EQ(instance_->init(next), 3);
    ASSERT_EQ(send("moved"), 1);
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    const RecordedRequest request = server_.requests()[0];
    EXPECT_EQ(request.target, "/other");
    EXPECT_EQ(request.header("x-api-key").value_or(""), "key-next");
}

}  // namespace
}  // namespace analytics
