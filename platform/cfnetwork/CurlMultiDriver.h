#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/RunLoop.h"

namespace platform::cfnetwork {

// Drives libcurl for the streams of one thread on that thread's run loop: one multi handle whose
// sockets and timer are run-loop sources (libcurl's multi socket interface). The loop waits in one
// poll on them and its own wake-up; when a socket is ready or the timer is due, the loop's thread
// runs libcurl, and libcurl's callbacks run there too. No other thread takes part.
//
// The sources are in the run loop only in the modes some stream of the thread is scheduled in
// (scheduleInMode / unscheduleFromMode count them), so libcurl makes progress exactly while the
// loop runs one of those modes. A thread that reads without running its loop moves libcurl itself
// (driveFor).
//
// Connections: the multi handle keeps the connections of transfers that allow reuse for the next
// transfer of the same thread (a worker's next request); the others are closed when their
// transfer ends.
// Easy handles: a few finished ones are kept for the driver's next transfers (takeEasyHandle,
// keepEasyHandle), which spares every small request libcurl's making and tearing down of a handle.
// (libcurl takes its receive buffer afresh for every transfer, kept handle or not.)
//
// Threads: everything but resume(), keepEasyHandle() and keptEasyHandles() belongs to the owning
//   thread; resume() may come from any thread and is carried out on the owning thread;
//   keepEasyHandle() and keptEasyHandles() may come from any thread.
// Locks: resumeMutex_ guards the resumes asked for from other threads, keptMutex_ the kept easy
//   handles; neither is held while libcurl or a transfer runs, nor with the other.
// Callbacks: a transfer's libcurl callbacks, transferDone() and resumeNow() run on the owning
//   thread with no lock held; libcurl's callbacks and transferDone() must not call add(), remove()
//   or driveFor() (a remove() from there is put off until libcurl has returned).
// Lifetime: the streams of a thread share its driver (forRunLoop), which lives as long as that
//   thread and the last stream that holds it; the destructor removes every transfer still in
//   the multi handle, takes its sources out of the run loop and closes the kept connections.
class CurlMultiDriver : public std::enable_shared_from_this<CurlMultiDriver> {
public:
    class Transfer {
    public:
        virtual ~Transfer() = default;
        virtual CURL* easyHandle() = 0;
        // The transfer ended with `result` and its handle left the multi handle. Answer true to run
        // it again (after reconfiguring the handle, for a redirect).
        virtual bool transferDone(CURLcode result) = 0;
        // Asked for through resume(): lift libcurl's pause of the transfer (owning thread, outside
        // libcurl).
        virtual void resumeNow() = 0;
    };

    // The calling thread's driver for `loop` (normally the thread's own run loop), made when the
    // thread has none for it.
    static std::shared_ptr<CurlMultiDriver> forRunLoop(RunLoop& loop);
    // Runs libcurl of every driver of the calling thread that has transfers, for at most
    // `timeout` (a thread that waits for room or bytes of its own streams waits this way). False
    // when there is none to run.
    static bool driveCurrentThreadFor(RunLoop::Duration timeout);

    explicit CurlMultiDriver(std::shared_ptr<RunLoop> loop);
    ~CurlMultiDriver();
    CurlMultiDriver(const CurlMultiDriver&) = delete;
    CurlMultiDriver& operator=(const CurlMultiDriver&) = delete;

    // Starts the transfer; false when libcurl refused it (the transfer is not told).
    bool add(const std::shared_ptr<Transfer>& transfer);
    // Takes the transfer out (a transfer still running is abandoned, its connection closed). No
    // callback of it runs afterwards.
    void remove(Transfer& transfer);
    // Lifts the transfer's pause: at once on the owning thread outside libcurl, otherwise at the
    // driver's next turn. Any thread.
    void resume(const std::shared_ptr<Transfer>& transfer);

    // A stream of this thread is scheduled in / no longer in `mode` of the thread's run loop.
    void scheduleInMode(const std::string& mode);
    void unscheduleFromMode(const std::string& mode);

    // Runs libcurl for at most `timeout` without the run loop (a read that must wait for bytes
    // waits this way). False at once when no transfer is running or when called from inside
    // libcurl.
    bool driveFor(RunLoop::Duration timeout);

    bool hasTransfers() const { return !active_.empty(); }

    // A libcurl easy handle for a transfer of this driver: a kept one (reset to libcurl's defaults
    // unless it was given back as configured), or a new one; null when libcurl has no memory.
    // Owning thread.
    CURL* takeEasyHandle();
    // The transfer that had `easy` ended and left the multi handle: the handle is kept for a next
    // transfer, or cleaned up when enough are kept. It is reset first unless `asConfigured` (its
    // user sets again every option that may differ between its transfers). Any thread.
    void keepEasyHandle(CURL* easy, bool asConfigured = false);
    static constexpr size_t kKeptEasyHandles = 8;
    // How many are kept now (for tests). Any thread.
    size_t keptEasyHandles() const;

    // At most `limit` connections to one host at once (0: no limit); transfers beyond it wait in
    // libcurl for a connection. Owning thread.
    void setMaxHostConnections(long limit);

    // Keeps at most `count` idle connections for reuse (0: libcurl's own choice, four for each
    // transfer running at the moment, which closes connections whenever the running transfers
    // dip). Owning thread.
    void setConnectionCacheSize(long count);

private:
    struct Socket;

    static int onSocket(CURL* easy, curl_socket_t socket, int what, void* driver, void* socketp);
    static int onTimer(CURLM* multi, long timeoutMs, void* driver);
    void socketAction(curl_socket_t socket, int events);
    void collectDone();
    void runResumes();
    void addSources(const std::string& mode);
    void removeSources(const std::string& mode);

    struct MultiDeleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    // Owning thread only.
    const std::shared_ptr<RunLoop> loop_;
    const std::thread::id owner_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;
    std::map<curl_socket_t, std::shared_ptr<RunLoopFileDescriptor>> sockets_;
    std::shared_ptr<RunLoopTimer> timer_;
    RunLoop::TimePoint timerDate_ = RunLoop::TimePoint::max();
    std::shared_ptr<RunLoopSource> resumeSource_;
    std::map<std::string, int> modes_;
    // libcurl is running on this thread (a transfer's callbacks may be on the stack).
    bool inCurl_ = false;
    // Transfers removed while libcurl ran, taken out of the multi handle once it returned.
    std::vector<std::shared_ptr<Transfer>> removals_;

    std::mutex resumeMutex_;
    std::vector<std::weak_ptr<Transfer>> resumes_;  // guarded by resumeMutex_

    mutable std::mutex keptMutex_;
    std::vector<CURL*> kept_;  // guarded by keptMutex_; reset, in no multi handle
};

}  // namespace platform::cfnetwork
