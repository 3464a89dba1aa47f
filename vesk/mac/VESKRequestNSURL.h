#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Semaphore.h"
#include "vesk/apple/HttpTask.h"
#include "vesk/apple/SeekableInputStream.h"
#include "vesk/mac/VESKRequestCommon.h"

namespace vesk::nsurl {
class Error;
}

// A request over the session stack: one HttpTask per play on the engine's HttpSession, the worker
// waiting on a semaphore for the task's end or the resource time-out, the response handled on the
// session's delegate queue, and a streamed body read on the platform's own thread.
//
// What it does differently from the stream stack (VESKRequestCommon holds what both do):
// - a URL without scheme or host fails with VESK_ERROR_OPERATION_ERROR "Url not proper ..."
//   before any task is made;
// - the first play keeps the URL before its parameters as the retry URL; a replay requests it
//   with the first play's parameters again, in the URL or as the form body (never without them);
// - "redirected" means that the retry URL differs from the URL the task was made with;
// - a 407 is never played again ("VESK_PROXY_ERROR:: ..."), and a failing status has no reason
//   (the platform gives no status line); the status line reaches the transfer without version
//   and reason;
// - a 416 restart also clears the exchange's error;
// - a send request's gzip answer is not decoded by the request: the platform hands the body on
//   decoded already, and its headers unchanged;
// - a body the platform could not decode still has its head judged at the task's end, as the
//   stream stack judges it with the body's first bytes (a download refuses the coding);
// - the client's "do not validate" is only logged ("TODO : SSL Validation ignore"): the platform
//   always checks certificates;
// - two time-outs: the platform's inactivity time-out (VESK_ERROR_TIMEOUT "HTTP timeout") and
//   the worker's wait for the resource time-out (VESK_ERROR_TIMEOUT "Canceled after time out",
//   0 = none);
// - stopWork cancels the running task at once, so a cancel ends the play within one event turn;
// - every body block counts as downloaded, written or not.
// Platform failures reach the client as VESK_ERROR_TIMEOUT, VESK_ERROR_NETWORK (connection lost or
// no connection), VESK_ERROR_PROXY (proxy authentication) or VESK_ERROR_OPERATION_ERROR with the
// platform's message.
//
// Departures kept on purpose: the handlers hold the state lock only for their state changes, never
// while they call into the transfer or the client (a client that cancels from a callback cannot
// deadlock with another canceller); a handler of an earlier play is dropped; the completion does
// not mark the request finished (a replay must still run its response head); a body source that
// fails or ends short ends the request with VESK_ERROR_NOT_ENOUGH_DATA; a body that cannot be
// allocated is VESK_ERROR_OPERATION_ERROR; an exception in a handler that is no platform error
// fails the play with VESK_ERROR_OPERATION_ERROR (nothing on D could take it); the completion
// decides that the sink finishes, but W finishes it once woken (a file's synchronisation with the
// disk would otherwise hold up the network thread that runs D's blocks).
//
// Threads: W (the worker) runs startWork, builds each task, starts it and waits; D (the session's
//   delegate queue) runs the data and completion handlers while W waits; B (the platform's body
//   reader) runs writeSourceToStream; stopWork comes from the cancelling thread.
// Locks: stateMutex_ (the task mutex) guards the response state, the task pointer, the play
//   number, the running-handler mark, the sink's finish due and the body's failure; it is taken
//   after the transfer's active-work mutex and held only for those fields, never while anything is
//   called. bodyMutex_ guards the reads of the streamed body in progress; W's clean-up waits for
//   them to end.
// Handoff: what the handlers touch (sink, headers, status, current error) belongs to D from the
//   task's start until the completion signals the semaphore, or until W stopped the play (state
//   stopped, no handler running); W owns it otherwise.
// Lifetime: as VESKRequestCommon; each task's handlers hold the request, and every play's end
//   lets the task go, which breaks that cycle.
class VESKRequestNSURL : public VESKRequestCommon, public SeekableInputStream::BodyRequest {
public:
    // The response states of one play.
    enum ResponseState : int { kIdle = 0, kStopped = 1, kReceiving = 2, kComplete = 3 };
    // A streamed body is read in pieces of at most this many bytes.
    static constexpr uint64_t kStreamedReadSize = 32768;

    static std::shared_ptr<VESKRequestNSURL> requestWithTransfer(
        std::shared_ptr<vesk::AbstractTransfer> transfer, std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler,
        vesk_http_verb verb, const std::string& url, vesk::Request::OperationType operation,
        const std::optional<std::string>& localPath, const vesk::VeskNumberedRange& range);

    VESKRequestNSURL(std::shared_ptr<vesk::AbstractTransfer> transfer,
                     std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler, vesk_http_verb verb, std::string url,
                     vesk::Request::OperationType operation, std::optional<std::string> localPath,
                     const vesk::VeskNumberedRange& range, std::string etag, std::string lastModified);
    ~VESKRequestNSURL() override;

    void startWork() override;
    void stopWork() override;
    void cleanup() override;

    bool isUrlValid() const;
    // One read of the body source for the streamed body (B).
    int64_t writeSourceToStream(uint8_t* buffer, uint64_t maxLength) override;
    vesk::DataSource* getSourcePointer() override;
    void semaphoreSignal() { _semaphore.signal(); }
    int responseState();
    // The URL the platform's response came from, after redirects.
    std::string answeringURL() override;

    // Runs on the worker once the task has started and before the worker looks whether the
    // request was stopped meanwhile, so that tests can hold it there.
    void setAfterTaskStartsForTest(std::function<void()> hook) { afterTaskStartsForTest_ = std::move(hook); }

protected:
    void playRequest() override;
    bool setRequestHeader(const std::string& name, const std::string& value) override;
    void stopExchange() override;
    std::string finalURL() override;
    bool applyProxyCredentialsForReplay(const platform::cfnetwork::HttpMessage& response) override;
    void cleanupRequestState() override;
    void restoreGroundState() override;
    void sendResponseStatus(const platform::cfnetwork::HttpMessage& response) override;
    bool decodesGzipResponses() const override;
    std::optional<std::string> urlForLogLines() const override;

private:
    // The play's steps up to the task's end; the failure the task's end hands back.
    std::optional<platform::Error> playUntilTheTaskEnds();
    void createRequestAndStreams();
    void logDownloadSetUp() const;
    void setUpStreamedBody();
    void setRequestData();
    void setSSLCertificatePolicy();
    // Starts the task and waits; the play's error, unless a replay is pending.
    std::optional<platform::Error> sendAndReceiveData();
    // Until the current play's completion ran or `deadline` passed; true when it ran.
    bool waitForCompletion(uint64_t play, platform::dispatch::Semaphore::Clock::time_point deadline);
    // The sink's finish that the completion handler decided, done on W; its failure becomes the
    // current error.
    void finishSinkAfterCompletion();

    // D.
    void onData(uint64_t play, const uint8_t* data, size_t length, const vesk::nsurl::HttpTask::ResponseHead& head,
                const std::shared_ptr<vesk::nsurl::HttpTask>& task);
    void onCompletion(uint64_t play, const std::shared_ptr<vesk::nsurl::HttpTask>& task,
                      const std::shared_ptr<vesk::nsurl::Error>& error);
    // The response-head step, once per exchange; its verdict for the rest of the exchange.
    bool handleHttpResponseHeader(const std::shared_ptr<vesk::nsurl::HttpTask>& task,
                                  const vesk::nsurl::HttpTask::ResponseHead& head);
    void bufferResponseData(const uint8_t* data, size_t length);
    void writeBufferedData(const uint8_t* data, size_t length);
    // Marks this play's handler running; false when the call is to be dropped.
    bool enterHandler(uint64_t play);
    void leaveHandler();
    void recordBodyFailure(const platform::Error& error);
    std::shared_ptr<vesk::nsurl::HttpTask> currentTask();

    platform::dispatch::Semaphore _semaphore;
    std::mutex stateMutex_;
    std::condition_variable handlerDone_;
    std::shared_ptr<vesk::nsurl::HttpTask> _task;  // guarded by stateMutex_
    int _responseState = kIdle;                    // guarded by stateMutex_
    uint64_t play_ = 0;                            // guarded by stateMutex_
    bool completed_ = false;                       // guarded by stateMutex_: this play's completion ran
    bool handlerRunning_ = false;                  // guarded by stateMutex_
    bool sinkFinishDue_ = false;                   // guarded by stateMutex_: set by D, done by W
    std::optional<platform::Error> bodyFailure_;   // guarded by stateMutex_

    std::mutex bodyMutex_;
    std::condition_variable bodyIdle_;
    bool bodyOpen_ = false;  // guarded by bodyMutex_
    int bodyReads_ = 0;      // guarded by bodyMutex_

    // W, or D while the play runs (see Handoff).
    std::shared_ptr<SeekableInputStream> _inputStream;
    bool _fullFileUpload = false;
    bool headDone_ = false;
    bool headAccepted_ = true;
    int plays_ = 0;
    std::function<void()> afterTaskStartsForTest_;
};
