#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/transfers/DownloadDurability.h"

namespace vesktest {

// A file and a resume cache as a DownloadDurability sees them, for its tests. A chunk is written
// with `write` before it is noted; a synchronisation makes durable exactly the chunks written
// before it began; a store records the groups it is given and counts every chunk it records that
// was not durable then (a record that promises bytes the disk may not hold).
//
// Threads: any; `duringSynchronisation` runs on the synchronising thread with no lock of this
// class held. Locks: its own mutex only.
class DurabilityDisk {
public:
    // What the next synchronisations answer.
    vesk_error failWith = VESK_ERROR_NONE;
    bool abandon = false;
    // Runs inside each synchronisation, after its start has been taken.
    std::function<void()> duringSynchronisation;
    // Runs when a failure is handed over, before it is recorded here, on the reporting thread.
    std::function<void()> beforeReport;

    void write(uint64_t firstByte) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.insert(firstByte);
    }

    vesk::DownloadDurability::Synchronisation synchronise() {
        vesk::DownloadDurability::Synchronisation result;
        std::set<uint64_t> begun;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++synchronisations_;
            begun = written_;
            result.abandoned = abandon;
            result.error = failWith;
        }
        if (duringSynchronisation) duringSynchronisation();
        if (result.error != VESK_ERROR_NONE) {
            result.errorText = "the disk is gone";
        } else if (!result.abandoned) {
            std::lock_guard<std::mutex> lock(mutex_);
            durable_.insert(begun.begin(), begun.end());
        }
        return result;
    }

    void store(const std::vector<uint64_t>& firstBytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stores_;
        if (firstBytes.empty()) return;
        for (uint64_t firstByte : firstBytes) {
            if (durable_.count(firstByte) == 0) ++undurableRecords_;
            ++recordsOf_[firstByte];
        }
        groups_.push_back(firstBytes);
        storingThreads_.insert(std::this_thread::get_id());
        changed_.notify_all();
    }

    void failed(const std::shared_ptr<vesk::VeskError>& error) {
        if (beforeReport) beforeReport();
        std::lock_guard<std::mutex> lock(mutex_);
        reported_.push_back(error->getCode());
        reportedText_ = error->getMessage();
    }

    // The durability with this disk's steps.
    std::unique_ptr<vesk::DownloadDurability> durability(
        uint64_t byteBound, std::chrono::milliseconds delay, vesk::MillisecondClock clock,
        vesk::DownloadDurability::StartThread start = vesk::DownloadDurability::plainThread()) {
        return std::make_unique<vesk::DownloadDurability>(
            [this] { return synchronise(); }, [this](const std::vector<uint64_t>& b) { store(b); },
            [this](const std::shared_ptr<vesk::VeskError>& e) { failed(e); }, [] { return 1ul; }, byteBound, delay,
            std::move(clock), std::move(start));
    }

    // Waits (bounded) until `count` groups are stored.
    bool waitForGroups(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return groups_.size() >= count; });
    }

    std::vector<std::vector<uint64_t>> groups() const { return locked(groups_); }
    int synchronisations() const { return locked(synchronisations_); }
    // Every call of the store step, also those with no chunk.
    int stores() const { return locked(stores_); }
    int undurableRecords() const { return locked(undurableRecords_); }
    std::map<uint64_t, int> recordsOf() const { return locked(recordsOf_); }
    std::vector<vesk_error> reported() const { return locked(reported_); }
    std::string reportedText() const { return locked(reportedText_); }
    std::set<std::thread::id> storingThreads() const { return locked(storingThreads_); }

private:
    template <typename T>
    T locked(const T& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uint64_t> written_;
    std::set<uint64_t> durable_;
    int synchronisations_ = 0;
    int stores_ = 0;
    int undurableRecords_ = 0;
    std::map<uint64_t, int> recordsOf_;
    std::vector<std::vector<uint64_t>> groups_;
    std::vector<vesk_error> reported_;
    std::string reportedText_;
    std::set<std::thread::id> storingThreads_;
};

// Starts no thread, as when the system has none to give.
inline vesk::DownloadDurability::StartThread noThreadToBeHad(int& tries) {
    return [&tries](std::function<void()>) -> std::thread {
        ++tries;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
    };
}

}  // namespace vesktest
