#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/urlsession/SessionDelegate.h"
#include "platform/urlsession/URLSessionTask.h"

namespace urlsessiontest {

// A session delegate that records, per task, what it was told and in which order, on which threads,
// and whether two callbacks ever ran at once. Tests read it after waitForCompletion (or under its
// lock).
//
// Threads: the callbacks fill it on the session's delegate queue; tests wait with bounds.
class RecordingSessionDelegate : public platform::urlsession::SessionDelegate {
public:
    struct Record {
        std::vector<std::string> events;  // "response", "data", "redirect", "sent", "complete"
        int status = 0;
        platform::cfnetwork::HttpMessage::HeaderFields headers;
        std::string body;
        std::vector<std::string> redirects;
        int64_t bytesSent = 0;
        std::optional<platform::Error> error;
        int completions = 0;
    };

    // Runs inside didReceiveData before it records (a test can make the delegate slow).
    std::function<void(uint64_t task, size_t length)> onData;

    void didReceiveResponse(platform::urlsession::URLSession&, platform::urlsession::URLSessionTask& task,
                            const platform::urlsession::HTTPURLResponse& response) override {
        Entered entered(*this);
        std::lock_guard<std::mutex> lock(mutex);
        Record& r = note(task, "response");
        r.status = response.statusCode();
        r.headers = response.allHeaderFields();
    }
    void didReceiveData(platform::urlsession::URLSession&, platform::urlsession::URLSessionTask& task,
                        const uint8_t* data, size_t length) override {
        Entered entered(*this);
        if (onData) onData(task.taskIdentifier(), length);
        std::lock_guard<std::mutex> lock(mutex);
        note(task, "data").body.append(reinterpret_cast<const char*>(data), length);
    }
    void willPerformHTTPRedirection(platform::urlsession::URLSession&, platform::urlsession::URLSessionTask& task,
                                    int status, const std::string& url) override {
        Entered entered(*this);
        std::lock_guard<std::mutex> lock(mutex);
        note(task, "redirect").redirects.push_back(std::to_string(status) + " " + url);
    }
    void didSendBodyData(platform::urlsession::URLSession&, platform::urlsession::URLSessionTask& task,
                         int64_t bytesSent, int64_t, int64_t) override {
        Entered entered(*this);
        std::lock_guard<std::mutex> lock(mutex);
        note(task, "sent").bytesSent += bytesSent;
    }
    void didCompleteWithError(platform::urlsession::URLSession&, platform::urlsession::URLSessionTask& task,
                              const std::optional<platform::Error>& error) override {
        Entered entered(*this);
        std::lock_guard<std::mutex> lock(mutex);
        Record& r = note(task, "complete");
        r.error = error;
        ++r.completions;
        changed.notify_all();
    }
    void didBecomeInvalidWithError(platform::urlsession::URLSession&, const std::optional<platform::Error>&) override {
        Entered entered(*this);
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++invalidations;
        eventsAfterInvalid = 0;
        changed.notify_all();
    }

    // True once the task's completion came; false after `limit`.
    bool waitForCompletion(uint64_t task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return records.count(task) && records[task].completions > 0; });
    }
    Record record(uint64_t task) {
        std::lock_guard<std::mutex> lock(mutex);
        return records[task];
    }
    std::set<std::thread::id> deliveringThreads() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint64_t, Record> records;
    std::set<std::thread::id> threads;
    // Set when a callback started while another still ran.
    std::atomic<bool> overlapped{false};
    int invalidations = 0;
    int eventsAfterInvalid = 0;

private:
    // Counts the callbacks running, outside the mutex (which they take for a moment only).
    struct Entered {
        explicit Entered(RecordingSessionDelegate& d) : d(d) {
            if (d.inside.fetch_add(1) != 0) d.overlapped = true;
        }
        ~Entered() { d.inside.fetch_sub(1); }
        RecordingSessionDelegate& d;
    };

    std::atomic<int> inside{0};

    Record& note(platform::urlsession::URLSessionTask& task, const char* event) {
        threads.insert(std::this_thread::get_id());
        if (invalidations > 0) ++eventsAfterInvalid;
        Record& r = records[task.taskIdentifier()];
        if (r.events.empty() || r.events.back() != event) r.events.push_back(event);
        return r;
    }
};

}  // namespace urlsessiontest
