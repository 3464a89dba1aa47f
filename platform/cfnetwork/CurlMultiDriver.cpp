#include "platform/cfnetwork/CurlMultiDriver.h"

#include <stdexcept>

namespace platform::cfnetwork {

namespace {

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The longest the network thread sleeps without a socket event: it bounds how late it notices a
// stop when libcurl's own wake-up should fail.
constexpr int kPollMilliseconds = 1000;

}  // namespace

std::shared_ptr<CurlMultiDriver> CurlMultiDriver::forCurrentThread() {
    // Kept for the thread's life: a worker runs request after request, and a network thread made
    // and joined for each of them would cost more than a small request itself.
    thread_local std::shared_ptr<CurlMultiDriver> current;
    if (!current) current = std::make_shared<CurlMultiDriver>();
    return current;
}

CurlMultiDriver::CurlMultiDriver() {
    initialiseCurlOnce();
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    thread_ = std::thread([this] { run(); });
}

CurlMultiDriver::~CurlMultiDriver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    curl_multi_wakeup(multi_.get());
    if (thread_.joinable()) thread_.join();
}

void CurlMultiDriver::add(std::shared_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        commands_.emplace_back(Command::Add, std::move(transfer));
    }
    curl_multi_wakeup(multi_.get());
}

void CurlMultiDriver::remove(std::shared_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        commands_.emplace_back(Command::Remove, std::move(transfer));
    }
    curl_multi_wakeup(multi_.get());
}

void CurlMultiDriver::resume(std::shared_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        commands_.emplace_back(Command::Resume, std::move(transfer));
    }
    curl_multi_wakeup(multi_.get());
}

void CurlMultiDriver::run() {
    CURLM* multi = multi_.get();
    for (;;) {
        std::vector<std::pair<Command, std::shared_ptr<Transfer>>> commands;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            commands.swap(commands_);
        }
        for (auto& [command, transfer] : commands) {
            CURL* easy = transfer->easyHandle();
            switch (command) {
                case Command::Add:
                    if (active_.count(easy) == 0 && curl_multi_add_handle(multi, easy) == CURLM_OK) {
                        active_[easy] = transfer;
                    } else if (active_.count(easy) == 0) {
                        transfer->transferDone(CURLE_FAILED_INIT);
                    }
                    break;
                case Command::Remove:
                    if (active_.count(easy) != 0) {
                        curl_multi_remove_handle(multi, easy);
                        active_.erase(easy);
                    }
                    break;
                case Command::Resume:
                    if (active_.count(easy) != 0) transfer->resumeOnNetworkThread();
                    break;
            }
        }
        commands.clear();  // a removed transfer may be released here, on this thread

        int running = 0;
        curl_multi_perform(multi, &running);
        bool restarted = false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode result = message->data.result;
            auto it = active_.find(easy);
            if (it == active_.end()) continue;
            auto transfer = it->second;
            curl_multi_remove_handle(multi, easy);
            active_.erase(it);
            if (transfer->transferDone(result) && curl_multi_add_handle(multi, easy) == CURLM_OK) {
                active_[easy] = transfer;
                restarted = true;
            }
        }
        if (restarted) continue;
        curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi, easy);
    active_.clear();
    std::vector<std::pair<Command, std::shared_ptr<Transfer>>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(commands_);
    }
}

}  // namespace platform::cfnetwork
