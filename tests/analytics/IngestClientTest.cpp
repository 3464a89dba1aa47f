/*
 * Tests IngestClient against a recording transport that keeps each request it is given and can
 * refuse chosen ones. Each test gets a new client with fixed params and a fixed clock. The test
 * sends events one at a time or in batches, then parses the captured bodies with rapidjson and
 * checks the envelope fields, URLs, API keys and request ids. A RecordingLogger registered in
 * SetUp captures the request-id log lines so tests can check them. TearDown unregisters it, so the
 * global slot is empty before the next test.
 */
#include "analytics/IngestClient.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <mutex>
#include <string>
#include <vector>

#include "analytics/AnalyticsUtils.h"
#include "analytics/LogManager.h"
#include "tests/analytics/InstanceTestSupport.h"
#include "tests/analytics/TextShape.h"

namespace analytics {
namespace {

using testing::RecordingLogger;

// A fixed clock makes the envelope's "time" field exact, so whole envelopes can be compared byte
// for byte.
const char* const kFixedTime = "2022-08-08T09:27:00.000Z";

// One captured call to sendHTTPRequest, with the arguments as received.
struct SentRequest {
    std::string url;
    std::string apiKey;
    std::string requestId;
    std::string body;
};

// Stands in for the engine-backed client: records what would be posted, and can refuse chosen
// requests to reach the "not handed over" answer.
class RecordingHTTPClient : public IHTTPClient {
public:
    // The index is the number of earlier calls, so refuse holds zero-based positions in arrival
    // order. The request is recorded even when refused, so tests count attempts, not successes.
    // For example, with refuse = {1} and 25 batched events, all three bodies are recorded and only
    // the second call returns false.
    bool sendHTTPRequest(std::string url, std::string apiKey, std::string requestId, std::string body) override {
        const std::size_t index = requests.size();
        requests.push_back({std::move(url), std::move(apiKey), std::move(requestId), std::move(body)});
        for (std::size_t refused : refuse) {
            if (refused == index) return false;
        }
        return true;
    }
    // Contexts are never kept here, so there is nothing to clear.
    void clearContext(unsigned long) override {}

    std::vector<SentRequest> requests;
    // Zero-based positions in requests whose call returns false.
    std::vector<std::size_t> refuse;
};

// The default environment of 1 is the one the tests expect to be written as "prod". The URL and
// key are only compared against what the recording client captured.
InitParams params(int32_t environment = 1) {
    InitParams p;
    p.userId = "user";
    p.appName = "App";
    p.apiKey = "key-123";
    p.project = "P";
    p.environment = environment;
    p.ingestUrl = "http://127.0.0.1:1/ingest";
    return p;
}

// Parses a body and checks the frame every body has; returns the envelopes.
std::vector<const rapidjson::Value*> envelopesOf(const rapidjson::Document& doc) {
    std::vector<const rapidjson::Value*> out;
    // This records a failure but keeps going; the check below then returns an empty list instead
    // of reading a missing member.
    EXPECT_TRUE(doc.IsObject());
    if (!doc.IsObject() || !doc.HasMember("events") || !doc["events"].IsArray()) {
        ADD_FAILURE() << "no events array";
        return out;
    }
    for (const auto& envelope : doc["events"].GetArray()) out.push_back(&envelope);
    return out;
}

// On a missing or non-string member this returns "" after recording a failure, so the surrounding
// EXPECT_EQ still runs and reports the value.
std::string str(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString()) {
        ADD_FAILURE() << "missing string " << name;
        return {};
    }
    // The length-aware constructor keeps the whole value even if it holds control bytes or an
    // embedded NUL.
    return std::string(object[name].GetString(), object[name].GetStringLength());
}

void parseBody(const std::string& body, rapidjson::Document* doc) {
    // kParseValidateEncodingFlag turns ill-formed UTF-8 into a parse error, so the awkward-text
    // cases also check the encoding.
    doc->Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
    // An ASSERT in a void helper returns only from the helper; the test goes on, and later lookups
    // on the failed document report their own failures.
    ASSERT_FALSE(doc->HasParseError()) << "offset " << doc->GetErrorOffset() << " in " << body;
}

class IngestClientTest : public ::testing::Test {
protected:
    // The fixed clock is installed before any send. The logger is registered after createInstance,
    // so only lines logged by the test's own calls are captured.
    void SetUp() override {
        http_ = std::make_shared<RecordingHTTPClient>();
        client_ = IngestClient::createInstance(http_, params());
        client_->setTimeSourceForTest([] { return std::string(kFixedTime); });
        logger_ = std::make_shared<RecordingLogger>();
        LogManager::registerLogger(logger_);
    }
    void TearDown() override { LogManager::unregisterLogger(); }

    // Each event carries a distinct event.guid from g0 to g(n-1), so envelope order can be traced
    // across bodies.
    static EventList numberedEvents(int n) {
        EventList events;
        for (int i = 0; i < n; ++i) {
            events.push_back({{"Sub", "Type"}, {{"event.guid", "g" + std::to_string(i)}}});
        }
        return events;
    }

    std::shared_ptr<RecordingHTTPClient> http_;
    std::unique_ptr<IngestClient> client_;
    std::shared_ptr<RecordingLogger> logger_;
};

TEST_F(IngestClientTest, EnvelopeHasTheServiceBytes) {
    std::string requestId = "given";
    // A single envelope has a fixed layout: the project, environment, time and ingest type come
    // first, then "data" with the category, subcategory and subtype ahead of the caller's fields.
    EXPECT_EQ(client_->getEventJsonString("S", "T", requestId, {{"k", "v"}}),
              "{\"project\":\"P\", \"environment\" : \"prod\", \"time\" : \"2022-08-08T09:27:00.000Z\", "
              "\"ingesttype\" : \"halvent\",\"data\" : {\"event.category\":\"DESKTOP\","
              "\"event.subcategory\":\"S\",\"event.subtype\":\"T\",\"k\":\"v\"}}");
    // A request id passed in is left as it was.
    EXPECT_EQ(requestId, "given");
}

TEST_F(IngestClientTest, SingleEventIsPostedAsABodyOfOneEnvelope) {
    // The return value counts the requests handed over; 1 means the transport accepted the body.
    ASSERT_EQ(client_->sendEvents("S", "T", {{"k", "v"}}), 1);
    ASSERT_EQ(http_->requests.size(), 1u);
    const SentRequest& sent = http_->requests[0];
    EXPECT_EQ(sent.url, "http://127.0.0.1:1/ingest");
    EXPECT_EQ(sent.apiKey, "key-123");
    EXPECT_TRUE(testing::isUuidV4(sent.requestId)) << sent.requestId;
    // The builder is given a copy of the id, so the recorded request stays as it was captured.
    std::string unused = sent.requestId;
    // The body is the same envelope builder's output wrapped in {"events": [...]}, with nothing
    // added between envelopes.
    EXPECT_EQ(sent.body, "{\"events\": [" + client_->getEventJsonString("S", "T", unused, {{"k", "v"}}) + "]}");
    rapidjson::Document doc;
    parseBody(sent.body, &doc);
    const auto envelopes = envelopesOf(doc);
    ASSERT_EQ(envelopes.size(), 1u);
    const rapidjson::Value& envelope = *envelopes[0];
    EXPECT_EQ(str(envelope, "project"), "P");
    EXPECT_EQ(str(envelope, "environment"), "prod");
    EXPECT_EQ(str(envelope, "time"), kFixedTime);
    EXPECT_EQ(str(envelope, "ingesttype"), "halvent");
    const rapidjson::Value& data = envelope["data"];
    EXPECT_EQ(str(data, "event.category"), "DESKTOP");
    EXPECT_EQ(str(data, "event.subcategory"), "S");
    EXPECT_EQ(str(data, "event.subtype"), "T");
    EXPECT_EQ(str(data, "k"), "v");
    // Four members: the three fixed event fields plus "k", and nothing else.
    EXPECT_EQ(data.MemberCount(), 4u);
    // Level 4 is the debug level (see the LogManager tests). The id generated for a send without
    // one is logged there.
    EXPECT_EQ(logger_->lines().back(),
              std::make_pair(4, "Request id not provided in headers, setting it to :" + sent.requestId));
}

TEST_F(IngestClientTest, EmptySubcategoryOrSubtypeSendsNothing) {
    // An empty subcategory or subtype returns 0 before anything reaches the transport.
    EXPECT_EQ(client_->sendEvents("", "T", {{"k", "v"}}), 0);
    EXPECT_EQ(client_->sendEvents("S", "", {{"k", "v"}}), 0);
    EXPECT_TRUE(http_->requests.empty());
    // Batches make no such test.
    EXPECT_TRUE(client_->sendEventsBatched({{{"", "T"}, {}}}));
    EXPECT_EQ(http_->requests.size(), 1u);
}

TEST_F(IngestClientTest, EnvironmentNames) {
    struct Case {
        int32_t environment;
        const char* name;
    } cases[] = {{1, "prod"}, {0, "stage"}, {2, "stage"}, {-1, "stage"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        // updateParams changes the existing instance in place; the next envelope uses the new
        // environment.
        client_->updateParams(params(c.environment));
        std::string id;
        rapidjson::Document doc;
        parseBody(client_->getEventJsonString("S", "T", id, {}), &doc);
        EXPECT_EQ(str(doc, "environment"), c.name);
    }
}

TEST_F(IngestClientTest, UpdatedParamsReachTheNextRequest) {
    InitParams changed = params();
    changed.apiKey = "other-key";
    changed.ingestUrl = "http://127.0.0.1:2/other";
    changed.project = "Q";
    // The new key, URL and project must all be used by the next request, with no new instance.
    client_->updateParams(changed);
    ASSERT_EQ(client_->sendEvents("S", "T", {}), 1);
    EXPECT_EQ(http_->requests[0].apiKey, "other-key");
    EXPECT_EQ(http_->requests[0].url, "http://127.0.0.1:2/other");
    rapidjson::Document doc;
    parseBody(http_->requests[0].body, &doc);
    EXPECT_EQ(str(*envelopesOf(doc)[0], "project"), "Q");
}

TEST_F(IngestClientTest, SubtypeFieldOfTheMapIsNotWritten) {
    // An "event.subtype" entry in the map is dropped; the subtype argument is written instead.
    ASSERT_EQ(client_->sendEvents("S", "T", {{"event.subtype", "ignored"}, {"k", "v"}}), 1);
    const std::string& body = http_->requests[0].body;
    // The dropped value must not appear anywhere in the body, not just under that key.
    EXPECT_EQ(body.find("ignored"), std::string::npos);
    rapidjson::Document doc;
    parseBody(body, &doc);
    EXPECT_EQ(str((*envelopesOf(doc)[0])["data"], "event.subtype"), "T");
}

// The number of bodies is n/10 rounded up, filled ten at a time. For example, 25 events give 10,
// 10 and 5, and 0 events give no request yet the call still returns true.
TEST_F(IngestClientTest, BatchesHoldAtMostTenEnvelopes) {
    struct Case {
        int events;
        std::vector<std::size_t> perBody;
    } cases[] = {
        {0, {}}, {1, {1}}, {9, {9}}, {10, {10}}, {11, {10, 1}}, {20, {10, 10}}, {21, {10, 10, 1}}, {25, {10, 10, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        // The same client serves every case, so earlier captures are dropped first.
        http_->requests.clear();
        ASSERT_TRUE(client_->sendEventsBatched(numberedEvents(c.events)));
        ASSERT_EQ(http_->requests.size(), c.perBody.size());
        // The guid counter runs across all bodies, which shows events are neither reordered nor
        // repeated where the batch splits.
        int next = 0;
        for (std::size_t b = 0; b < c.perBody.size(); ++b) {
            rapidjson::Document doc;
            parseBody(http_->requests[b].body, &doc);
            const auto envelopes = envelopesOf(doc);
            ASSERT_EQ(envelopes.size(), c.perBody[b]);
            for (const auto* envelope : envelopes) {
                EXPECT_EQ(str((*envelope)["data"], "event.guid"), "g" + std::to_string(next++));
            }
        }
        // One request id for the whole call, unless an event names its own.
        for (const SentRequest& sent : http_->requests) {
            EXPECT_EQ(sent.requestId, http_->requests[0].requestId);
        }
    }
}

// Only the first event lacks a request guid, so it alone gets a generated id. The second names
// "R", and the third takes it over. The whole call is posted under "R", and the info-level summary
// lists the per-event ids in order.
TEST_F(IngestClientTest, RequestGuidOfAnEventCarriesToTheFollowingEvents) {
    EventList events = {
        {{"S", "T"}, {{"n", "1"}}},
        {{"S", "T"}, {{"n", "2"}, {"event.request_guid", "R"}}},
        {{"S", "T"}, {{"n", "3"}}},
    };
    ASSERT_TRUE(client_->sendEventsBatched(events));
    ASSERT_EQ(http_->requests.size(), 1u);
    EXPECT_EQ(http_->requests[0].requestId, "R");
    const auto lines = logger_->lines();
    std::string generated;
    for (const auto& [level, text] : lines) {
        const std::string prefix = "Request id not provided in headers, setting it to :";
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (text.rfind(prefix, 0) == 0) {
            EXPECT_EQ(level, 4);
            // A second generated-id line would mean the third event did not take over "R".
            EXPECT_TRUE(generated.empty()) << "only the first event needs a new id";
            generated = text.substr(prefix.size());
        }
    }
    ASSERT_FALSE(generated.empty());
    EXPECT_NE(generated, "R");
    EXPECT_EQ(lines.back(),
              std::make_pair(3, "The request ids " + generated + ",R,R can be tracked using the request id:R"));
    // The first captured line is the per-event debug message, logged before any request-id line.
    EXPECT_EQ(lines[0], std::make_pair(4, std::string("Sending cached event with subcategory: S and subtype: T")));
}

TEST_F(IngestClientTest, FailedBatchDoesNotStopTheLaterOnes) {
    // With the second of three bodies refused, the third is still sent and the call reports false.
    http_->refuse = {1};
    EXPECT_FALSE(client_->sendEventsBatched(numberedEvents(25)));
    EXPECT_EQ(http_->requests.size(), 3u);

    http_->requests.clear();
    http_->refuse = {2};  // the last, partial body
    EXPECT_FALSE(client_->sendEventsBatched(numberedEvents(25)));
    EXPECT_EQ(http_->requests.size(), 3u);

    http_->requests.clear();
    http_->refuse = {0};
    // A refused single request returns 0, not 1.
    EXPECT_EQ(client_->sendEvents("S", "T", {}), 0);
}

TEST_F(IngestClientTest, WithoutAnHTTPClientNothingIsHandedOver) {
    // Without an HTTP client, a single send hands over 0 requests and a batch returns false.
    auto bare = IngestClient::createInstance(nullptr, params());
    EXPECT_EQ(bare->sendEvents("S", "T", {}), 0);
    EXPECT_FALSE(bare->sendEventsBatched(numberedEvents(3)));
}

// Each case sends one event and then a batch of 12, which gives three bodies (1, 10 and 2
// envelopes). Every body must parse with UTF-8 validation and give back the expected project,
// subcategory and key/value.
TEST_F(IngestClientTest, BodiesStayValidJSONForAwkwardTexts) {
    // Values as the instance hands them over (escaped when they need it, then possibly cut),
    // and raw texts in places the instance never escapes.
    const std::string raw1100 = std::string(1023, 'a') + "\"tail\\\x01\v";
    const std::string escaped = AnalyticsUtils::escapeJSON(raw1100);
    const std::string partCut = escaped.substr(0, 1024);  // ends in a lone backslash
    ASSERT_EQ(partCut.back(), '\\');
    // cutEscapedText keeps at most 1024 bytes without splitting an escape. Here that drops the
    // whole \" and decodes to the 1023 'a's.
    const std::string safeCut = AnalyticsUtils::cutEscapedText(escaped, 1024);
    struct Case {
        const char* name;
        std::string project;
        std::string subcategory;
        std::string key;
        std::string value;
        std::string expectedProject;
        std::string expectedSubcategory;
        std::string expectedKey;
        std::string expectedValue;
    } cases[] = {
        {"escaped quotes and backslashes", "P", "S", "k", AnalyticsUtils::escapeJSON("say \"hi\" C:\\x"), "P", "S", "k",
         "say \"hi\" C:\\x"},
        {"escaped control bytes", "P", "S", "k", AnalyticsUtils::escapeJSON("a\tb\nc\v\x01\x1f"), "P", "S", "k",
         "a\tb\nc\v\x01\x1f"},
        {"raw quote in a value", "P", "S", "k", "a\"b", "P", "S", "k", "a\"b"},
        {"raw control byte in a value", "P", "S", "k", "a\x02", "P", "S", "k", "a\x02"},
        {"quote in project, subcategory and key", "P\"1", "S\\2", "k\"\n", "v", "P\"1", "S\\2", "k\"\n", "v"},
        {"cut inside an escape", "P", "S", "content.action", partCut, "P", "S", "content.action", partCut},
        {"cut that keeps escapes whole", "P", "S", "content.action", safeCut, "P", "S", "content.action",
         raw1100.substr(0, 1023)},
        // JSON text is UTF-8: bytes outside a well-formed sequence become U+FFFD.
        {"stray bytes in every place", "P\xff", "S\x80", "k\xc3", "v\xed\xa0\x80", "P\xef\xbf\xbd", "S\xef\xbf\xbd",
         "k\xef\xbf\xbd", "v\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"well-formed UTF-8 as it is", "P\xc3\xa9", "S", "k", "\xe2\x82\xac \xf0\x9f\x93\xb7", "P\xc3\xa9", "S", "k",
         "\xe2\x82\xac \xf0\x9f\x93\xb7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InitParams p = params();
        p.project = c.project;
        // The project comes from params, so each case installs its own before sending.
        client_->updateParams(p);
        http_->requests.clear();
        ASSERT_EQ(client_->sendEvents(c.subcategory, "T", {{c.key, c.value}}), 1);
        // Twelve copies make the batch split into bodies of 10 and 2.
        EventList batch(12, {{c.subcategory, "T"}, {{c.key, c.value}}});
        ASSERT_TRUE(client_->sendEventsBatched(batch));
        ASSERT_EQ(http_->requests.size(), 3u);
        for (const SentRequest& sent : http_->requests) {
            rapidjson::Document doc;
            parseBody(sent.body, &doc);
            for (const auto* envelope : envelopesOf(doc)) {
                EXPECT_EQ(str(*envelope, "project"), c.expectedProject);
                const rapidjson::Value& data = (*envelope)["data"];
                EXPECT_EQ(str(data, "event.subcategory"), c.expectedSubcategory);
                EXPECT_EQ(str(data, c.expectedKey.c_str()), c.expectedValue);
            }
        }
    }
}

TEST_F(IngestClientTest, OrdinaryTextsAreWrittenAsTheyAre) {
    InitParams p = params();
    p.project = "photo/catalogue";
    client_->updateParams(p);
    std::string id = "x";
    // The value holds a backslash followed by a slash. It must appear unchanged, not escaped a
    // second time, just as the slashes in the project and subcategory are not escaped.
    const std::string json = client_->getEventJsonString("a/b", "T", id, {{"path", "\\/tmp"}});
    EXPECT_NE(json.find("\"project\":\"photo/catalogue\""), std::string::npos);
    EXPECT_NE(json.find("\"event.subcategory\":\"a/b\""), std::string::npos);
    EXPECT_NE(json.find("\"path\":\"\\/tmp\""), std::string::npos);
}

}  // namespace
}  // namespace analytics
