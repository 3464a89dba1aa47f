#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/EngineTransferFactory.h"
#include "vesk/xplat/seams/VeskEngine.h"
#include "vesk/xplat/transfers/ChunkedTransfer.h"

namespace vesktest {

// The shape of a scripted chunked transfer: which of the optional phases it goes through. Every
// phase's request comes from the scene's makers; the chunks are the ranges of the request range.
struct ChunkPlan {
    bool initialise = false;       // an initialise request before the chunks (WAITING_FOR_INIT)
    bool initCompletes = false;    // the initialise answer says: nothing more to send
    bool serialAfterInit = false;  // the initialise answer says: one whole body instead of chunks
    bool wholeBody = false;        // no chunks at all: one whole body from the start
    bool serialAtStart = false;    // the start decides on one whole body, sent by the next hand-out
    bool firstAlone = false;       // the first chunk travels alone, before the others
    bool lastAlone = false;        // the last chunk travels alone, after the others
    bool finalise = false;         // a finalise request after the chunks
    bool nothingToSend = false;    // the start finds everything done already (a resumed transfer)

    // A whole-body transfer does not chunk: its failures are not offered for a retry.
    bool chunks() const { return !wholeBody && !serialAtStart && !serialAfterInit; }
};

// The smallest chunked transfer: the machinery of ChunkedTransfer with the phases of `ChunkPlan`,
// shaped as an upload would use them. Its hooks run under the state mutex, as the base calls them.
class ScriptedChunkedTransfer : public vesk::ChunkedTransfer {
public:
    ScriptedChunkedTransfer(vesk::VeskEngine& engine, vesk::EngineSharedConnection& connection, std::string url,
                            std::shared_ptr<vesk::ClientCallbackHandler> handler, ChunkPlan plan,
                            vesk::RequestMaker maker, vesk::RangeRequestMaker rangeMaker)
        : ChunkedTransfer(engine, connection, std::move(url), VESK_TRANSFER_TYPE_CHUNKED, 0, std::move(handler),
                          std::move(maker), std::move(rangeMaker)),
          plan_(plan) {}

    bool isChunkingAllowed() override { return plan_.chunks(); }
    bool isCancellable() override {
        const TRANSFER_STATE state = getState();
        return state != TRANSFER_STATE_FINISHING && state != TRANSFER_STATE_FINISHED;
    }
    vesk_chunk_type getChunkType() override {
        const TRANSFER_STATE state = getState();
        if (state == TRANSFER_STATE_WAITING_FOR_INIT) {
            return VESK_CHUNK_TYPE_INITIALISE;
        }
        if (state >= TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK && state <= TRANSFER_STATE_WAITING_LAST_CHUNK) {
            return VESK_CHUNK_TYPE_CHUNK;
        }
        return state == TRANSFER_STATE_WAITING_FINALISE ? VESK_CHUNK_TYPE_FINALISE : VESK_CHUNK_TYPE_SERIAL;
    }
    bool lastChunkSerial() override { return plan_.lastAlone; }

    void setIntermediateStatus(vesk_http_status status) override {
        if (kept_ == 0 || (status != 0 && status < kept_)) {
            kept_ = status;
        }
    }
    vesk_http_status getCompletionStatus() override { return kept_; }

    vesk::Work* getNextWorkForState() override {
        switch (getState()) {
            case TRANSFER_STATE_INIT:
                if (plan_.nothingToSend) {
                    setStateLocked(lastWorkFinished());
                    return nullptr;
                }
                if (plan_.wholeBody) {
                    setStateLocked(TRANSFER_STATE_WAITING_SERIAL);
                    return makeRequest(VESK_HTTP_VERB_PUT, getUrl(), vesk::Request::OP_UPLOAD_FROM_MEMORY, "");
                }
                if (plan_.serialAtStart) {
                    // No request now: an empty unit passes and the next hand-out sends the body.
                    setStateLocked(TRANSFER_STATE_SERIAL);
                    return nullptr;
                }
                if (plan_.initialise) {
                    setStateLocked(TRANSFER_STATE_WAITING_FOR_INIT);
                    return makeRequest(VESK_HTTP_VERB_PUT, getUrl(), vesk::Request::OP_INITIALISE_UPLOAD, "");
                }
                calculateByteRanges(false, false);
                setStateLocked(plan_.firstAlone ? TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK
                                                : TRANSFER_STATE_TRANSFERRING_CHUNKS);
                // The first chunk goes at once.
                return getNextWorkForState();
            case TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK: {
                vesk::Work* work = nextChunk();
                setStateLocked(TRANSFER_STATE_WAITING_FIRST_CHUNK);
                return work;
            }
            case TRANSFER_STATE_TRANSFERRING_CHUNKS: {
                vesk::Work* work = nextChunk();
                if (getNumberOfChunksRemaining() <= (plan_.lastAlone ? 1u : 0u)) {
                    setStateLocked(TRANSFER_STATE_WAITING_CHUNKS);
                }
                return work;
            }
            case TRANSFER_STATE_TRANSFERRING_LAST_CHUNK: {
                vesk::Work* work = nextChunk();
                setStateLocked(TRANSFER_STATE_WAITING_LAST_CHUNK);
                return work;
            }
            case TRANSFER_STATE_FINALISING:
                setStateLocked(TRANSFER_STATE_WAITING_FINALISE);
                return makeRequest(VESK_HTTP_VERB_PUT, getUrl(), vesk::Request::OP_FINALISE_UPLOAD, "");
            case TRANSFER_STATE_SERIAL:
                setStateLocked(TRANSFER_STATE_WAITING_SERIAL);
                return makeRequest(VESK_HTTP_VERB_PUT, getUrl(), vesk::Request::OP_UPLOAD_FROM_MEMORY, "");
            default: {
                vesk::Work* work = nullptr;
                setStateLocked(createWorkForBadState(work));
                return work;
            }
        }
    }
    TRANSFER_STATE transferInitFinished(vesk::Work*) override {
        if (plan_.initCompletes) {
            return plan_.finalise ? TRANSFER_STATE_FINALISING : lastWorkFinished();
        }
        if (plan_.serialAfterInit) {
            return TRANSFER_STATE_SERIAL;
        }
        calculateByteRanges(false, false);
        return plan_.firstAlone ? TRANSFER_STATE_TRANSFERRING_FIRST_CHUNK : TRANSFER_STATE_TRANSFERRING_CHUNKS;
    }
    TRANSFER_STATE firstChunkFinished() override {
        const uint32_t remaining = getNumberOfChunksRemaining();
        if (remaining > 1) {
            return TRANSFER_STATE_TRANSFERRING_CHUNKS;
        }
        return remaining == 1 ? TRANSFER_STATE_TRANSFERRING_LAST_CHUNK : lastChunkFinished();
    }
    TRANSFER_STATE chunkFinished(vesk::Work*) override {
        if (getActiveWorkCount() > 1 || getState() != TRANSFER_STATE_WAITING_CHUNKS) {
            return getState();
        }
        const uint32_t remaining = getNumberOfChunksRemaining();
        if (plan_.lastAlone && remaining == 1) {
            return TRANSFER_STATE_TRANSFERRING_LAST_CHUNK;
        }
        return remaining != 0 ? getState() : lastChunkFinished();
    }
    TRANSFER_STATE lastChunkFinished() override {
        return plan_.finalise ? TRANSFER_STATE_FINALISING : lastWorkFinished();
    }

    using ChunkedTransfer::lastWorkFinished;
    using ChunkedTransfer::setStateLocked;
    using Transfer::stateMutex;

private:
    vesk::Work* nextChunk() {
        vesk::VeskNumberedRange range;
        if (!getNextNumberedRange(range)) {
            return nullptr;
        }
        return makeRangeRequest(VESK_HTTP_VERB_PUT, getUrl(), vesk::Request::OP_UPLOAD_FROM_MEMORY, "", range);
    }

    const ChunkPlan plan_;
    // Guarded by the state mutex (the base calls the hooks under it).
    vesk_http_status kept_ = 0;
};

// Makes a ScriptedChunkedTransfer for every range download to memory, with the range as its
// request range; every other start operation makes nothing.
class ScriptedChunkedFactory : public vesk::EngineTransferFactory {
public:
    // Every transfer's requests play `scene`.
    ScriptedChunkedFactory(std::shared_ptr<RequestScene> scene, ChunkPlan plan)
        : scene_(std::move(scene)), plan_(plan) {}
    // Each transfer gets a scene of its own from `sceneForEach`.
    ScriptedChunkedFactory(std::function<std::shared_ptr<RequestScene>()> sceneForEach, ChunkPlan plan)
        : sceneForEach_(std::move(sceneForEach)), plan_(plan) {}

    std::shared_ptr<ScriptedChunkedTransfer> lastMade() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastMade_.lock();
    }
    // Makes one outside the engine, for tests that drive it by hand.
    std::shared_ptr<ScriptedChunkedTransfer> make(vesk::VeskEngine& engine, uint64_t start, uint64_t length,
                                                  void* context) {
        auto handler = std::make_shared<vesk::ClientCallbackHandler>(&engine, engine.getCallbackRegistry(), context);
        std::shared_ptr<RequestScene> scene = sceneForEach_ ? sceneForEach_() : scene_;
        auto transfer =
            std::make_shared<ScriptedChunkedTransfer>(engine, engine.getSharedConnection(),
                                                      "https://store.example/object?sig=secret", std::move(handler),
                                                      plan_, scene->maker(), scene->rangeMaker());
        transfer->setRequestRange(vesk::VeskRange(start, length));
        std::lock_guard<std::mutex> lock(mutex_);
        lastMade_ = transfer;
        return transfer;
    }

    std::shared_ptr<vesk::WorkProvider> createDownloadRangeToMemoryTransfer(vesk::VeskEngine& engine, const char*,
                                                                            uint64_t start, uint64_t length,
                                                                            vesk_transfer_type, vesk_priority,
                                                                            void* context) override {
        return make(engine, start, length, context);
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadToMemoryTransfer(vesk::VeskEngine&, const char*,
                                                                       vesk_transfer_type, vesk_priority,
                                                                       void*) override {
        return nullptr;
    }
    std::shared_ptr<vesk::WorkProvider> createUploadFromMemoryTransfer(vesk::VeskEngine&, vesk_http_verb, const char*,
                                                                       vesk_priority, void*) override {
        return nullptr;
    }
    std::shared_ptr<vesk::WorkProvider> createSendRequestTransfer(vesk::VeskEngine&, vesk_http_verb, const char*,
                                                                  vesk_priority, bool, void*) override {
        return nullptr;
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadTransfer(vesk::VeskEngine&, const char*, const char*,
                                                               vesk_transfer_type, vesk_priority, long long,
                                                               void*) override {
        return nullptr;
    }
    std::shared_ptr<vesk::WorkProvider> createUploadTransfer(vesk::VeskEngine&, vesk_http_verb, const char*,
                                                             const char*, vesk_transfer_type, vesk_priority,
                                                             void*) override {
        return nullptr;
    }

private:
    const std::shared_ptr<RequestScene> scene_;
    const std::function<std::shared_ptr<RequestScene>()> sceneForEach_;
    const ChunkPlan plan_;
    std::mutex mutex_;
    std::weak_ptr<ScriptedChunkedTransfer> lastMade_;
};

// An engine as veskCreate makes it, with chunks of `chunkSize` bytes, a fixed pool of (eight)
// workers and scripted chunked transfers behind veskDownloadRangeToMemory. The recorder's callbacks are
// registered, the chunk ones included.
struct ChunkedEngine {
    ChunkedEngine(std::shared_ptr<RequestScene> scene, ChunkPlan plan, uint64_t chunkSize = 100)
        : ChunkedEngine(std::make_shared<ScriptedChunkedFactory>(std::move(scene), plan), chunkSize) {}
    ChunkedEngine(std::shared_ptr<ScriptedChunkedFactory> transferFactory, uint64_t chunkSize,
                  uint32_t activeTransferLimit = 4, uint32_t workers = 8)
        : factory(std::move(transferFactory)) {
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        configuration.chunkSize = chunkSize;
        configuration.adaptiveStrategy = 0;
        configuration.minimumThreadCount = 1;
        configuration.maximumThreadCount = workers;
        configuration.activeTransferLimit = activeTransferLimit;
        configuration.disableLogs = 1;
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.transferFactory = factory;
        handle = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(&configuration, parts));
        vesk::VESKUtils::configClean(&configuration);
        TransferClientRecorder::registerAll(handle);
        TransferClientRecorder::registerChunkCallbacks(handle);
    }
    ~ChunkedEngine() { veskDestroy(&handle); }
    ChunkedEngine(const ChunkedEngine&) = delete;
    ChunkedEngine& operator=(const ChunkedEngine&) = delete;

    // Starts a transfer of the range {start, length}; answers its token (0 when refused).
    unsigned long start(TransferClientRecorder& client, uint64_t startOffset, uint64_t length) {
        unsigned long token = vesk::NOTHING_ASYNC_TOKEN;
        if (veskDownloadRangeToMemory(handle, "https://store.example/object?sig=secret", startOffset, length,
                                      VESK_TRANSFER_TYPE_CHUNKED, 0, &client, &token) != VESK_ERROR_NONE) {
            return vesk::NOTHING_ASYNC_TOKEN;
        }
        return token;
    }

    std::shared_ptr<ScriptedChunkedFactory> factory;
    vesk_engine_handle handle;
};

}  // namespace vesktest
