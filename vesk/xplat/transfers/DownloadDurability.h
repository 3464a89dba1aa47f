#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/scheduling/MillisecondClock.h"
#include "vesk/xplat/transfers/ChunkRecordBatch.h"

namespace vesk {

class VeskError;

// The durability of a file download's resume records: the finished chunks wait in a group until
// the file is synchronised with the disk once for all of them, and only then are they stored, so
// a record never names a byte the disk may not hold. The group is written when it is due (by its
// bytes or by the age of its oldest chunk, see ChunkRecordBatch) by a flusher thread of its own,
// so that no worker waits for the disk, and whenever the download asks (before it comes to rest).
// The chunks of a group are taken before its synchronisation begins: a chunk that finishes during
// a synchronisation waits for the next one.
//
// It knows neither the file nor the resume cache: it is built with a function that synchronises
// the file and one that stores the records of a group, and reads the time through a clock.
//
// Threads: `noteWritten`, `noteChunk`, `flush`, `flushSoon` and `replaceFile` from any thread, several at once
//   (the download's workers, and the thread that settles or ends it); the flusher, started with
//   the first chunk and joined by `stop` or the destructor, flushes the groups that come due while
//   chunks run. `synchronise` and `store` run on whichever of these flushes.
// Locks: `flushMutex_` serialises the flushes (synchronisation, then records) with the
//   replacement of the file; `batchMutex_` guards the waiting chunks and the flusher's flags.
//   Order: the download's state mutex, flushMutex_, the download's resume mutex, batchMutex_.
//   The disk and the resume cache are waited for under flushMutex_ only, never under
//   batchMutex_, which the workers take for every chunk.
// Callbacks: `synchronise` and `store` run under flushMutex_ alone; `failed` runs with no lock of
//   this class held, after the failure was kept under flushMutex_ for every later flush to see.
// Lifetime: owned by the download. The flusher holds a plain pointer to this object and calls
//   the download's functions, safe because `stop` and the destructor join it.
class DownloadDurability {
public:
    // What synchronising the file came to.
    struct Synchronisation {
        // The download has failed: nothing was synchronised, and the group is dropped unrecorded.
        bool abandoned = false;
        vesk_error error = VESK_ERROR_NONE;
        std::string errorText;
    };
    // Writes every byte written into the file so far to the disk.
    using Synchronise = std::function<Synchronisation()>;
    // Records the chunks that start at these first bytes, in the order they finished; called after
    // every synchronisation that succeeded, which began after all of them were noted (with none
    // when nothing finished since the last one: the file's state after it is worth noting all the
    // same).
    using Store = std::function<void(const std::vector<uint64_t>& firstBytes)>;
    // Hands a failed synchronisation to the download as its error.
    using Failed = std::function<void(const std::shared_ptr<VeskError>& error)>;
    // The download's token, for log lines (it is given after the durability is made).
    using Token = std::function<unsigned long()>;
    // Starts the flusher; throws std::system_error when no thread can be made.
    using StartThread = std::function<std::thread(std::function<void()> run)>;

    // A thread without an engine's mark (a download's own starts its flusher with its engine's).
    static StartThread plainThread();

    DownloadDurability(Synchronise synchronise, Store store, Failed failed, Token token, uint64_t byteBound,
                       std::chrono::milliseconds delay, MillisecondClock clock = steadyClockMilliseconds(),
                       StartThread startThread = plainThread());
    // Stops the flusher; the chunks still waiting are dropped unrecorded.
    ~DownloadDurability();

    DownloadDurability(const DownloadDurability&) = delete;
    DownloadDurability& operator=(const DownloadDurability&) = delete;

    // A request wrote into the file: the next flush synchronises it even without a chunk to record.
    void noteWritten();
    // The chunk of `length` bytes at `firstByte` was written whole: it waits for the next flush,
    // which this wakes when the group is due. The caller notes each chunk once. When the flusher
    // could not be started, the caller whose chunk makes the group due flushes it itself.
    void noteChunk(uint64_t firstByte, uint64_t length);
    // Synchronises the file when anything was written since the last time, then stores every
    // waiting chunk in one go, on the calling thread. A failed synchronisation stores nothing (its
    // chunks are dropped: they are fetched again after a restart) and sticks: no later flush
    // synchronises or stores anything (the disk reports a lost write-back once), and every flush
    // that comes after it, also one that found nothing to write, hands it to `failed` with
    // `reportFailure` before it returns. Called with no lock held or with the download's state
    // mutex only.
    void flush(bool reportFailure = true);
    // Asks the flusher for a flush now, due or not, and returns at once: the end of a download,
    // which reads its file back meanwhile and then flushes itself (its flush waits for the
    // flusher's to end, or makes it). Without a running flusher, flushes on the calling thread.
    void flushSoon();
    // Stops and joins the flusher; chunks noted afterwards wait for an explicit flush. Safe to call
    // twice.
    void stop();
    // Runs `replace` (the file is emptied or made anew) while no flush is between its
    // synchronisation and its records, then drops every waiting chunk and the pending
    // synchronisation: their bytes are no longer in the file.
    void replaceFile(const std::function<void()>& replace);

private:
    ChunkRecordBatch::Clock::time_point now() const;
    void flusherLoop();

    const Synchronise synchronise_;
    const Store store_;
    const Failed failed_;
    const Token token_;
    const MillisecondClock clock_;
    const StartThread startThread_;

    Mutex flushMutex_;
    // Guarded by flushMutex_: the first failed synchronisation, kept for every later flush.
    std::optional<Synchronisation> failure_;

    Mutex batchMutex_;
    // Guarded by batchMutex_:
    // Chunks whose bytes may not have reached the disk yet, waiting for their record.
    ChunkRecordBatch waitingChunks_;
    // A request wrote into the file since the last synchronisation.
    bool unsynchronised_ = false;
    bool flusherStopping_ = false;
    // The flusher could not be started: the caller whose chunk makes the group due flushes it.
    bool flusherMissing_ = false;
    // A flush was asked for (flushSoon) that the flusher has not begun yet.
    bool flushAsked_ = false;
    // Started under batchMutex_; joined by stop.
    std::thread flusher_;
    // Waited on by the flusher with batchMutex_.
    std::condition_variable_any flushDue_;
};

}  // namespace vesk
