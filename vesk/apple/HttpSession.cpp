/*
 * Implements the engine's session on the platform URL session: it builds the session from the
 * engine configuration, makes tasks, and serves as the URL session's delegate. Tasks are
 * registered by identifier in taskMap, and delegate callbacks look the engine task up there. Data
 * callbacks leave a task registered, while completion removes it, so a completion is handled only
 * for a task that is still registered. The session pointer and the map each have their own mutex,
 * and every handler is called after the lookup has released its lock.
 */
#include "vesk/apple/HttpSession.h"

#include <utility>

#include "platform/urlsession/SessionConfiguration.h"
#include "platform/urlsession/URLSession.h"
#include "platform/urlsession/URLSessionTask.h"
#include "vesk/apple/Error.h"
#include "vesk/apple/HttpTask.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/OwnThreadMark.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"

using platform::urlsession::HTTPURLResponse;
using platform::urlsession::SessionConfiguration;
using platform::urlsession::URLSession;
using platform::urlsession::URLSessionTask;
using vesk::nsurl::HttpTask;

// A null configuration falls back to configInit's defaults. The transfer limit becomes the
// connections allowed per host, defaultTimeout becomes the request time-out, and threads the URL
// session starts get owner's mark.
std::shared_ptr<HttpSession> HttpSession::initWithConfig(const vesk_configuration* configuration, const void* owner) {
    const vesk_configuration defaults = vesk::VESKUtils::configInit(nullptr);
    const vesk_configuration& settings = configuration != nullptr ? *configuration : defaults;
    SessionConfiguration platformConfiguration = SessionConfiguration::ephemeralSessionConfiguration();
    platformConfiguration.httpMaximumConnectionsPerHost = static_cast<long>(settings.activeTransferLimit);
    platformConfiguration.timeoutIntervalForRequest = static_cast<double>(settings.defaultTimeout);
    platformConfiguration.startThread = vesk::OwnThreadMark::starterFor(owner);
    // Built with new because the constructor is private; the URL session is made afterwards so it
    // can be handed this object as its delegate.
    std::shared_ptr<HttpSession> made(new HttpSession());
    made->_nsUrlSessionForeground = URLSession::sessionWithConfiguration(platformConfiguration, made);
    return made;
}

HttpSession::~HttpSession() { invalidate(); }

// Each task holds the session through shared_from_this, so the session must already be owned by a
// shared_ptr, which initWithConfig ensures.
std::shared_ptr<HttpTask> HttpSession::request(const std::string& method, const std::string& url,
                                               unsigned int seconds) {
    return std::make_shared<HttpTask>(shared_from_this(), method, url, seconds);
}

std::shared_ptr<URLSession> HttpSession::getNSURLSession(bool /*background*/) {
    std::lock_guard<std::mutex> lock(sessionMutex_);
    return _nsUrlSessionForeground;
}

// The key depends only on the identifier; for example, task 42 gives vesk_fg_42.
std::string HttpSession::getTaskPrefix(uint64_t taskIdentifier, const URLSession* /*session*/) {
    return "vesk_fg_" + std::to_string(taskIdentifier);
}

// A key already present is logged with both URLs cut at their query and asserted against, then
// overwritten by the new task.
void HttpSession::addTask(const std::shared_ptr<HttpTask>& task, uint64_t taskIdentifier,
                          const std::shared_ptr<URLSession>& session) {
    std::lock_guard<std::mutex> lock(taskMapMutex);
    const std::string key = getTaskPrefix(taskIdentifier, session.get());
    auto it = taskMap.find(key);
    if (it != taskMap.end()) {
        std::shared_ptr<HttpTask> old = it->second.lock();
        const std::string oldUrl = old ? vesk::VESKUtils::urlWithoutQuery(old->_url) : std::string();
        const std::string newUrl = task ? vesk::VESKUtils::urlWithoutQuery(task->_url) : std::string();
        VESK_LOG_ERROR("overwriting task %lu, old_url %s new_url %s", static_cast<unsigned long>(taskIdentifier),
                       oldUrl.c_str(), newUrl.c_str());
        invokeVeskAssert(false, "false");
    }
    taskMap[key] = task;
}

// Leaves the entry in place; a missing key gives an empty weak pointer.
std::weak_ptr<HttpTask> HttpSession::taskToResponse(uint64_t taskIdentifier, const URLSession* session) {
    std::lock_guard<std::mutex> lock(taskMapMutex);
    auto it = taskMap.find(getTaskPrefix(taskIdentifier, session));
    return it != taskMap.end() ? it->second : std::weak_ptr<HttpTask>();
}

// Because removal happens under the lock, a second removal of the same task finds nothing and logs
// NOT FOUND.
std::weak_ptr<HttpTask> HttpSession::removeTask(uint64_t taskIdentifier, const URLSession* session) {
    std::lock_guard<std::mutex> lock(taskMapMutex);
    const std::string key = getTaskPrefix(taskIdentifier, session);
    auto it = taskMap.find(key);
    if (it == taskMap.end()) {
        VESK_LOG_ERROR("NOT FOUND task %lu %s", static_cast<unsigned long>(taskIdentifier), key.c_str());
        return {};
    }
    std::weak_ptr<HttpTask> found = it->second;
    taskMap.erase(it);
    return found;
}

std::vector<std::string> HttpSession::taskKeysForTest() {
    std::lock_guard<std::mutex> lock(taskMapMutex);
    std::vector<std::string> keys;
    for (const auto& entry : taskMap) keys.push_back(entry.first);
    return keys;
}

// The pointer is moved out under the lock, and invalidateAndCancel runs after the lock is
// released, so waiting for the session's last callbacks never holds sessionMutex_. A later call,
// including the destructor's, finds null and does nothing.
void HttpSession::invalidate() {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard<std::mutex> lock(sessionMutex_);
        session = std::move(_nsUrlSessionForeground);
    }
    if (session) session->invalidateAndCancel();
}

// --- the URL session's delegate (its delegate queue) ---

void HttpSession::didReceiveResponse(URLSession&, URLSessionTask&, const HTTPURLResponse&) {
    // Every response is allowed; its body follows.
}

// The task stays registered for more data. The status code is refreshed from the task's response
// on every chunk, and is 0 while there is no response; the handler is given its own shared
// pointer, which keeps the task alive through the call.
void HttpSession::didReceiveData(URLSession& session, URLSessionTask& task, const uint8_t* data, size_t length) {
    std::shared_ptr<HttpTask> engineTask = taskToResponse(task.taskIdentifier(), &session).lock();
    if (!engineTask) return;
    auto response = task.response();
    engineTask->_statusCode = response ? response->statusCode() : 0;
    engineTask->handleData(data, length, engineTask);
}

void HttpSession::willPerformHTTPRedirection(URLSession&, URLSessionTask&, int, const std::string&) {
    VESK_LOG_WARN("Redirection for request");
}

void HttpSession::didSendBodyData(URLSession& session, URLSessionTask& task, int64_t, int64_t, int64_t) {
    // Upload progress reaches the transfer from the body stream itself.
    (void)taskToResponse(task.taskIdentifier(), &session);
}

void HttpSession::didCompleteWithError(URLSession& session, URLSessionTask& task,
                                       const std::optional<platform::Error>& error) {
    // Removing the task first means later events for this identifier find no task; an engine task
    // that has already been released is skipped.
    std::shared_ptr<HttpTask> engineTask = removeTask(task.taskIdentifier(), &session).lock();
    if (!engineTask) return;
    if (error) {
        VESK_LOG_WARN("Error in transfer for url: %s errorCode: %d errorDescription: %s",
                      vesk::VESKUtils::urlWithoutQuery(engineTask->_url).c_str(), static_cast<int>(error->code()),
                      error->description().c_str());
        // On error the status code is not set and handleResponse is not called.
        engineTask->handleError(vesk::nsurl::Error::fromPlatformError(*error));
        return;
    }
    auto response = task.response();
    engineTask->_statusCode = response ? response->statusCode() : 0;
    engineTask->handleResponse();
}

void HttpSession::didBecomeInvalidWithError(URLSession&, const std::optional<platform::Error>& error) {
    if (error) VESK_LOG_WARN("%s", error->localizedDescription().c_str());
}
