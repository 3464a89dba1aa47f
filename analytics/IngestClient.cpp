/*
 * Builds the ingest service's JSON bodies from events and posts them through an IHTTPClient. A
 * single event becomes one body; a batch is split into bodies of up to kMaxEventsPerBody
 * envelopes. getEventJsonString writes each envelope and picks the request id, which post then
 * sends along with the body. Client names and subtypes go through jsonName, while field values go
 * through jsonValue, so both kinds of text end up fit for a JSON string.
 */
#include "analytics/IngestClient.h"

#include <utility>

#include "analytics/AnalyticsUtils.h"
#include "analytics/LogManager.h"
#include "analytics/VeskInstanceManager.h"

namespace analytics {

namespace {

constexpr const char* kBodyOpening = "{\"events\": [";
constexpr const char* kBodyClosing = "]}";
constexpr const char* kRequestGuidKey = "event.request_guid";

// Any environment value other than 1, including the default 0, is reported as "stage".
std::string environmentName(int32_t environment) { return environment == 1 ? "prod" : "stage"; }

// Names and texts of the client's own are written as they are unless they hold a byte a JSON
// string cannot carry.
std::string jsonName(const std::string& raw) {
    const std::string text = AnalyticsUtils::withValidUtf8(raw);
    // Text with no problem byte is written unchanged rather than escaped.
    return AnalyticsUtils::hasInvalidChars(text) ? AnalyticsUtils::escapeJSON(text) : text;
}

// Values arrive escaped by the instance; anything that would still break the string is escaped
// here rather than written as it is.
std::string jsonValue(const std::string& raw) {
    const std::string value = AnalyticsUtils::withValidUtf8(raw);
    return AnalyticsUtils::isJSONStringContent(value) ? value : AnalyticsUtils::escapeJSON(value);
}

void logRequestIds(const std::string& batchIds, const std::string& requestId) {
    LogManager::log(kLogLevelInfo, "The request ids " + batchIds + " can be tracked using the request id:" + requestId);
}

}  // namespace

// This constructor takes the process's shared HTTP client, so it marks it to be handed back in the
// destructor.
IngestClient::IngestClient(InitParams params)
    : httpClient_(VeskInstanceManager::getVeskInstance()),
      sharedClient_(true),
      params_(std::move(params)),
      timeSource_(&AnalyticsUtils::getUTCTime) {}

IngestClient::IngestClient(std::shared_ptr<IHTTPClient> httpClient, InitParams params)
    : httpClient_(std::move(httpClient)), params_(std::move(params)), timeSource_(&AnalyticsUtils::getUTCTime) {}

IngestClient::~IngestClient() {
    // A client passed in by the caller is only released with the pointer and is not handed to
    // destroyVeskInstance.
    if (sharedClient_ && httpClient_) VeskInstanceManager::destroyVeskInstance(httpClient_);
}

std::unique_ptr<IngestClient> IngestClient::createInstance(InitParams params) {
    return std::make_unique<IngestClient>(std::move(params));
}

std::unique_ptr<IngestClient> IngestClient::createInstance(std::shared_ptr<IHTTPClient> httpClient, InitParams params) {
    return std::make_unique<IngestClient>(std::move(httpClient), std::move(params));
}

void IngestClient::updateParams(const InitParams& params) { params_ = params; }

void IngestClient::setTimeSourceForTest(std::function<std::string()> timeSource) {
    timeSource_ = std::move(timeSource);
}

// requestId is read and written, so in a batch it carries over from the previous event until an
// event's "event.request_guid" replaces it.
std::string IngestClient::getEventJsonString(const std::string& subcategory, const std::string& subtype,
                                             std::string& requestId, const EventMap& event) const {
    std::string json;
    json += "{\"project\":\"";
    json += jsonName(params_.project);
    json += "\", \"environment\" : \"";
    json += environmentName(params_.environment);
    json += "\", \"time\" : \"";
    json += timeSource_();
    json += "\", \"ingesttype\" : \"halvent\",";
    json += "\"data\" : {";
    json += "\"event.category\":\"";
    json += AnalyticsUtils::getCategory();
    json += "\",";
    json += "\"event.subcategory\":\"";
    json += jsonName(subcategory);
    json += "\",";
    json += "\"event.subtype\":\"";
    json += jsonName(subtype);
    json += "\"";
    for (const auto& [key, value] : event) {
        // The subtype was already written from the argument, so an event field with that key would
        // duplicate it.
        if (key == "event.subtype") {
            continue;
        }
        if (key == kRequestGuidKey) {
            requestId = value;
        }
        json += ",\"";
        json += jsonName(key);
        json += "\":\"";
        json += jsonValue(value);
        json += "\"";
    }
    json += "}}";
    // A fresh UUID is made only when neither the caller nor any event supplied an id.
    if (requestId.empty()) {
        requestId = AnalyticsUtils::generate_uuid_v4();
        LogManager::log(kLogLevelDebug, "Request id not provided in headers, setting it to :" + requestId);
    }
    return json;
}

bool IngestClient::post(const std::string& requestId, const std::string& body) {
    // With no HTTP client every post fails instead of crashing.
    if (!httpClient_) {
        return false;
    }
    return httpClient_->sendHTTPRequest(params_.ingestUrl, params_.apiKey, requestId, body);
}

int IngestClient::sendEvents(const std::string& subcategory, const std::string& subtype, const EventMap& event) {
    // An event lacking its subcategory or subtype is neither written nor posted, and the call
    // answers 0.
    if (subcategory.empty() || subtype.empty()) {
        return 0;
    }
    std::string requestId;
    std::string body = kBodyOpening;
    body += getEventJsonString(subcategory, subtype, requestId, event);
    body += kBodyClosing;
    return post(requestId, body) ? 1 : 0;
}

// Each body is posted with the request id of its last event. For example, 23 events give bodies of
// 10, 10 and 3; 20 events give two full bodies, and the final block is skipped because count is
// back at 0.
bool IngestClient::sendEventsBatched(const EventList& events) {
    if (events.empty()) {
        return true;
    }
    std::string body = kBodyOpening;
    std::string requestId;  // one for the whole call; an event's "event.request_guid" replaces it
    std::string batchIds;
    bool allSent = true;
    int count = 0;
    for (const auto& [kind, event] : events) {
        const auto& [subcategory, subtype] = kind;
        LogManager::log(kLogLevelDebug,
                        "Sending cached event with subcategory: " + subcategory + " and subtype: " + subtype);
        body += getEventJsonString(subcategory, subtype, requestId, event);
        batchIds += requestId;
        batchIds += ",";
        ++count;
        // Events that do not fill a body are followed by a comma, ready for the next envelope.
        if (count % kMaxEventsPerBody != 0) {
            body += ",";
            continue;
        }
        body += kBodyClosing;
        // This drops the trailing comma from the id list before it is logged.
        batchIds.pop_back();
        logRequestIds(batchIds, requestId);
        if (!post(requestId, body)) {
            allSent = false;
        }
        body = kBodyOpening;
        batchIds.clear();
        count = 0;
    }
    if (count == 0) {
        return allSent;
    }
    // The remainder always ends with the comma added after its last event, so that comma is
    // removed before the body is closed.
    body.pop_back();
    batchIds.pop_back();
    logRequestIds(batchIds, requestId);
    body += kBodyClosing;
    const bool sent = post(requestId, body);
    // A failed body does not stop the later ones, but it makes the whole answer false.
    return allSent && sent;
}

}  // namespace analytics
