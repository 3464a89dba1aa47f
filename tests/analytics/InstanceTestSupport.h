#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analytics/AnalyticsLogger.h"
#include "analytics/IAnalyticsInstance.h"
#include "analytics/InitParams.h"
#include "analytics/LogManager.h"

// Helpers shared by the analytics instance's tests: a logger that keeps what it was told, and the
// parsing of ingest bodies.
namespace analytics::testing {

// Keeps every line with its level; waits are bounded.
class RecordingLogger : public AnalyticsLogger {
public:
    void log(LogLevel level, const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(static_cast<int>(level), message);
        changed_.notify_all();
    }

    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    size_t count(int level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& [l, m] : lines_) n += (l == level && m == text) ? 1 : 0;
        return n;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    // Waits for a line at `level` that starts with `prefix`; the line, or "" after the time-out.
    std::string waitForLine(int level, const std::string& prefix, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::string found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& [l, m] : lines_) {
                if (l == level && m.compare(0, prefix.size(), prefix) == 0) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, std::string>> lines_;
};

// One envelope of a body, with the fields of its "data" object.
struct Envelope {
    std::string project;
    std::string environment;
    std::string time;
    std::string ingesttype;
    std::vector<std::pair<std::string, std::string>> data;  // in body order

    // The data field's value; "<absent>" when there is none.
    std::string field(const std::string& name) const {
        for (const auto& [k, v] : data) {
            if (k == name) return v;
        }
        return "<absent>";
    }
    size_t fieldCount(const std::string& name) const {
        size_t n = 0;
        for (const auto& entry : data) n += entry.first == name ? 1 : 0;
        return n;
    }
};

inline std::string stringMember(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject() || !object.HasMember(name) || !object[name].IsString()) {
        ADD_FAILURE() << "no string member " << name;
        return {};
    }
    return std::string(object[name].GetString(), object[name].GetStringLength());
}

// Parses a body {"events": [envelope, ...]} with the iterative parser; a body that does not parse,
// or that has another shape, fails the calling test.
inline std::vector<Envelope> parseBody(const std::string& body) {
    std::vector<Envelope> out;
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    if (doc.HasParseError()) {
        ADD_FAILURE() << "body does not parse at offset " << doc.GetErrorOffset() << ": " << body.substr(0, 300);
        return out;
    }
    if (!doc.IsObject() || doc.MemberCount() != 1 || !doc.HasMember("events") || !doc["events"].IsArray()) {
        ADD_FAILURE() << "body is not {\"events\": [...]}";
        return out;
    }
    for (const auto& value : doc["events"].GetArray()) {
        Envelope envelope;
        envelope.project = stringMember(value, "project");
        envelope.environment = stringMember(value, "environment");
        envelope.time = stringMember(value, "time");
        envelope.ingesttype = stringMember(value, "ingesttype");
        if (!value.HasMember("data") || !value["data"].IsObject()) {
            ADD_FAILURE() << "envelope without data";
            continue;
        }
        for (const auto& member : value["data"].GetObject()) {
            if (!member.value.IsString()) {
                ADD_FAILURE() << "data field is not a string";
                continue;
            }
            envelope.data.emplace_back(std::string(member.name.GetString(), member.name.GetStringLength()),
                                       std::string(member.value.GetString(), member.value.GetStringLength()));
        }
        out.push_back(std::move(envelope));
    }
    return out;
}

inline InitParams initParams(const std::string& ingestUrl, const std::string& userId = "user-1") {
    InitParams params;
    params.userId = userId;
    params.appName = "Tessaline";
    params.apiKey = "key-0123";
    params.project = "catalogue";
    params.environment = 1;
    params.ingestUrl = ingestUrl;
    return params;
}

// A logger for the test to register, unregistered at the end, and the switch back on at both ends,
// so no test leaks either into the next.
class ScopedAnalyticsState {
public:
    ScopedAnalyticsState() : logger_(std::make_shared<RecordingLogger>()) { IAnalyticsInstance::enableAnalytics(); }
    ~ScopedAnalyticsState() {
        LogManager::unregisterLogger();
        IAnalyticsInstance::enableAnalytics();
    }
    ScopedAnalyticsState(const ScopedAnalyticsState&) = delete;
    ScopedAnalyticsState& operator=(const ScopedAnalyticsState&) = delete;

    const std::shared_ptr<RecordingLogger>& logger() const { return logger_; }

private:
    std::shared_ptr<RecordingLogger> logger_;
};

}  // namespace analytics::testing
