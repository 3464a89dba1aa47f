#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/urlsession/SessionDelegate.h"
#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/seams/EngineSession.h"

namespace platform::urlsession {
class URLSession;
}

namespace vesk::nsurl {
class HttpTask;
}

// The engine's session of the session stack: one URL session (ephemeral: no cache, no cookies;
// at most activeTransferLimit connections to one host; defaultTimeout seconds of silence end a
// task) whose delegate it is, and a map from the session's tasks to the engine tasks that run on
// them (keyed "vesk_fg_" and the task identifier), by which it hands each task's events to its
// vesk::nsurl::HttpTask.
//
// Threads: tasks are made and entered from workers; every delegate callback arrives on the
//   session's delegate queue, one at a time for the whole session; invalidate() from the thread
//   that shuts the engine down. Every thread the URL session starts (its network threads, the
//   delegate queue's, its body readers) carries the engine's mark (OwnThreadMark) for its whole
//   life: each runs the engine's code (the handlers, a streamed body's reads, their log lines).
// Locks: taskMapMutex guards taskMap alone (no handler runs under it); sessionMutex_ guards the
//   session pointer. Neither is held while the other is taken.
// Callbacks: the tasks' handlers run on the delegate queue with no lock of this class held.
// Lifetime: made by the engine (initWithConfig) and invalidated at its shutdown; until then the
//   URL session holds it as its delegate. The map holds tasks weakly: their requests own them.
class HttpSession : public vesk::EngineSession,
                    public platform::urlsession::SessionDelegate,
                    public std::enable_shared_from_this<HttpSession> {
public:
    // `owner`: the engine, whose mark the URL session's threads carry (null: none).
    static std::shared_ptr<HttpSession> initWithConfig(const vesk_configuration* configuration,
                                                       const void* owner = nullptr);
    // Invalidates the session when that has not happened yet.
    ~HttpSession() override;
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // A task (not started) of this session for `method` and `url`; `seconds` is the task's own
    // inactivity time-out, 0 for the session's.
    std::shared_ptr<vesk::nsurl::HttpTask> request(const std::string& method, const std::string& url,
                                                   unsigned int seconds);
    // The URL session; null once invalidated. The flag has no effect.
    std::shared_ptr<platform::urlsession::URLSession> getNSURLSession(bool background = false);
    static std::string getTaskPrefix(uint64_t taskIdentifier, const platform::urlsession::URLSession* session);
    void addTask(const std::shared_ptr<vesk::nsurl::HttpTask>& task, uint64_t taskIdentifier,
                 const std::shared_ptr<platform::urlsession::URLSession>& session);
    std::weak_ptr<vesk::nsurl::HttpTask> taskToResponse(uint64_t taskIdentifier,
                                                        const platform::urlsession::URLSession* session);
    std::weak_ptr<vesk::nsurl::HttpTask> removeTask(uint64_t taskIdentifier,
                                                    const platform::urlsession::URLSession* session);

    // The keys of the tasks in the map, in no order.
    std::vector<std::string> taskKeysForTest();

    // Cancels every task and invalidates the URL session, then lets it go; once only. Waits until
    // the session delivered its last callback, unless called on the delegate queue.
    void invalidate() override;

    // platform::urlsession::SessionDelegate
    void didReceiveResponse(platform::urlsession::URLSession& session, platform::urlsession::URLSessionTask& task,
                            const platform::urlsession::HTTPURLResponse& response) override;
    void didReceiveData(platform::urlsession::URLSession& session, platform::urlsession::URLSessionTask& task,
                        const uint8_t* data, size_t length) override;
    void willPerformHTTPRedirection(platform::urlsession::URLSession& session,
                                    platform::urlsession::URLSessionTask& task, int status,
                                    const std::string& url) override;
    void didSendBodyData(platform::urlsession::URLSession& session, platform::urlsession::URLSessionTask& task,
                         int64_t bytesSent, int64_t totalBytesSent, int64_t totalBytesExpectedToSend) override;
    void didCompleteWithError(platform::urlsession::URLSession& session, platform::urlsession::URLSessionTask& task,
                              const std::optional<platform::Error>& error) override;
    void didBecomeInvalidWithError(platform::urlsession::URLSession& session,
                                   const std::optional<platform::Error>& error) override;

private:
    HttpSession() = default;

    mutable std::mutex sessionMutex_;
    std::shared_ptr<platform::urlsession::URLSession> _nsUrlSessionForeground;  // guarded by sessionMutex_
    // Keyed by getTaskPrefix of the task's identifier.
    std::unordered_map<std::string, std::weak_ptr<vesk::nsurl::HttpTask>> taskMap;  // guarded by taskMapMutex
    std::mutex taskMapMutex;
};
