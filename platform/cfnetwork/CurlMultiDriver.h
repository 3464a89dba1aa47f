#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::cfnetwork {

// Drives libcurl transfers for the streams of one owning thread: one multi handle and one network
// thread that waits on the sockets, runs libcurl and its callbacks. Stream events never come from
// here directly: a transfer's callbacks only fill buffers and signal the stream's run-loop source,
// so the stream's client runs on its own run loop, outside libcurl.
//
// Threads: add(), remove() and resume() may be called from any thread; they queue a command and
//   wake the network thread, which alone touches the multi handle and the easy handles it holds.
//   Transfer methods are called on the network thread.
// Locks: mutex_ guards the command queue and the stop flag; it is never held while libcurl or a
//   transfer runs.
// Lifetime: the streams of a thread share its driver (forCurrentThread), which lives as long as
//   that thread and the last stream that holds it; the destructor stops and joins the network
//   thread and removes every transfer still in the multi handle. No network thread outlives the
//   thread it serves.
class CurlMultiDriver {
public:
    class Transfer {
    public:
        virtual ~Transfer() = default;
        virtual CURL* easyHandle() = 0;
        // The transfer ended with `result` and its handle left the multi handle. Answer true to
        // run it again (after reconfiguring the handle, for a redirect).
        virtual bool transferDone(CURLcode result) = 0;
        // Asked for through resume(): lift libcurl's pause of the transfer.
        virtual void resumeOnNetworkThread() = 0;
    };

    // The driver of the calling thread, made when the thread has none alive.
    static std::shared_ptr<CurlMultiDriver> forCurrentThread();

    CurlMultiDriver();
    ~CurlMultiDriver();
    CurlMultiDriver(const CurlMultiDriver&) = delete;
    CurlMultiDriver& operator=(const CurlMultiDriver&) = delete;

    void add(std::shared_ptr<Transfer> transfer);
    // Takes the transfer out; its callbacks may still run until the network thread handles the
    // command, which is why transfers keep their state behind their own lock.
    void remove(std::shared_ptr<Transfer> transfer);
    void resume(std::shared_ptr<Transfer> transfer);

private:
    enum class Command { Add, Remove, Resume };
    void run();

    struct MultiDeleter {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };
    std::unique_ptr<CURLM, MultiDeleter> multi_;

    std::mutex mutex_;
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands_;  // guarded by mutex_
    bool stopping_ = false;                                                // guarded by mutex_

    std::map<CURL*, std::shared_ptr<Transfer>> active_;  // network thread only
    std::thread thread_;
};

}  // namespace platform::cfnetwork
