#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cfnetwork/SystemProxySettings.h"
#include "vesk/mac/VESKRequestCommon.h"

namespace platform {
class RunLoop;
class RunLoopTimer;
}  // namespace platform

namespace platform::cfnetwork {
class HttpAuthentication;
class HttpMessage;
class HttpReadStream;
class ReadStream;
class WriteStream;
}  // namespace platform::cfnetwork

namespace vesk {
class ProxyConfig;
}

// A request over the stream stack: an HTTP/1.1 message, the body streamed through a bound pair of
// streams, and the worker thread's own run loop run until the response has been read, failed or
// gone silent for the transfer's time-out. A repeating 1-second timer notices both the silence
// and a cancelled transfer.
//
// The network itself runs on the same run loop (the streams drive libcurl there), so one thread
// carries the whole request. When the transfer asks for persistent connections, the stream
// attempts one: the worker keeps the connection for its next request to the same server.
//
// Proxies: before its streams open, each play asks the system which proxy to use for its target
// URL (a PAC script runs on this same run loop, in a private mode) and applies the first answer.
// A proxy's 407 is answered with the engine's proxy credentials in one replay; they are given to
// that proxy only, never to the origin server or a redirect target, and never logged.
//
// Threads: the whole exchange (stream events, the timer) runs on the worker that called
//   startWork, on its run loop, so the request's own fields need no lock. stopWork does nothing:
//   cancellation is read from the transfer at each tick and event.
// Lifetime: as VESKRequestCommon; the destructor runs cleanup, which closes every stream.
class VESKRequestCFNetwork : public VESKRequestCommon {
public:
    // Response bytes are collected up to this many before they go to the sink in one block.
    static constexpr size_t kResponseBufferSize = 1048576;
    // Body bytes are taken from the source in blocks of at most this many.
    static constexpr size_t kUploadBlockSize = 1048576;
    // The largest single read slice, and the largest write slice under a target upload rate.
    static constexpr size_t kNetworkBufferSize = 32768;
    // The bound pair's buffer between the body's blocks and libcurl: a whole block goes in at once,
    // so a body costs one hand-over through the run loop per block rather than per slice.
    static constexpr size_t kBodyBufferSize = kUploadBlockSize;

    static std::shared_ptr<VESKRequestCFNetwork> requestWithTransfer(
        std::shared_ptr<vesk::AbstractTransfer> transfer, std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler,
        vesk_http_verb verb, const std::string& url, vesk::Request::OperationType operation,
        const std::optional<std::string>& localPath, const vesk::VeskNumberedRange& range);

    VESKRequestCFNetwork(std::shared_ptr<vesk::AbstractTransfer> transfer,
                         std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler, vesk_http_verb verb,
                         std::string url, vesk::Request::OperationType operation, std::optional<std::string> localPath,
                         const vesk::VeskNumberedRange& range, std::string etag, std::string lastModified,
                         vesk::ProxyConfig* proxyConfig);
    ~VESKRequestCFNetwork() override;

    void stopWork() override {}
    void cleanup() override;

    // The read or write slice for a target rate in bytes per second (0: none).
    uint64_t getNetworkBufferSize(uint64_t targetDataRate);
    // The write slice of the request body: the whole pending block without a target rate, else as
    // getNetworkBufferSize.
    uint64_t getUploadSliceSize(uint64_t targetDataRate);

    bool isServerQuiet = true;

    // The private run-loop mode in which a PAC script runs.
    static constexpr const char* kPACRunLoopMode = "VeskRequest.m.retrieveAndOrApplyProxyPAC";

protected:
    void playRequest() override;
    bool setRequestHeader(const std::string& name, const std::string& value) override;
    void stopExchange() override;
    std::string finalURL() override;
    bool chainLeftCredentialsBehind() override;
    void cleanupRequestState() override;
    void restoreGroundState() override;
    bool applyProxyCredentialsForReplay(const platform::cfnetwork::HttpMessage& response) override;
    void addHttpAuthentication() override;
    void cleanupAuthState() override;

private:
    void createRequestAndStreams();
    // --- proxies and proxy authentication ---
    void configureProxySettings();
    void applyProxySystemSettingsForSpecificURL();
    void applyProxyArray(const std::vector<platform::cfnetwork::ProxyDescription>& proxies);
    bool retrieveAndOrApplyProxyPAC(const std::string& pacURL);
    void applyProxyManualConfig(const std::string& host, unsigned port,
                                platform::cfnetwork::ProxyDescription::Type proxyType);
    bool createAuthentication(const platform::cfnetwork::HttpMessage& response, bool forProxy);
    static bool responseRequiresAuth(const platform::cfnetwork::HttpMessage& response, const char* scheme,
                                     bool forProxy);
    bool setCredentials(std::map<std::string, std::string>& credentials, bool forProxy);

    void setSSLCertificatePolicy();
    void sendAndReceiveData();
    void onTimeoutTimer();
    void stopRunLoopWithError(const std::optional<platform::Error>& error);
    void onReadStreamEvent(unsigned event);
    void onWriteStreamEvent(unsigned event);
    // Lends the response block's free part to the response stream, which then receives the body
    // straight into it.
    void lendResponseBlock();
    void receiveDataTillDone();
    void writeBufferedData();
    void handleReadStreamEnd();
    void finishSink();
    bool writeSourceToStream();
    void writeSlice();
    void closeWriteStream();
    bool bodyVerb() const;

    std::shared_ptr<platform::cfnetwork::HttpMessage> request_;
    std::shared_ptr<platform::cfnetwork::ReadStream> requestBodyReadStream_;
    std::shared_ptr<platform::cfnetwork::WriteStream> requestBodyWriteStream_;
    std::shared_ptr<platform::cfnetwork::HttpReadStream> responseStream_;
    // Body bytes taken from the source and not yet written: uploadData_[offset, size). The block is
    // borrowed like the response buffer.
    std::unique_ptr<uint8_t[]> uploadData_;
    size_t uploadDataSize_ = 0;
    size_t uploadDataOffset_ = 0;
    std::shared_ptr<platform::RunLoopTimer> timeoutTimer_;
    uint64_t timeoutInSeconds_ = 0;
    // By the run loop's clock: the start of the play, then the date of the tick that saw the last
    // stream event.
    std::chrono::steady_clock::time_point whenWeLastHeardFromServer_;
    bool haveAddedReadStreamToRunloop_ = false;
    bool haveAddedWriteStreamToRunloop_ = false;
    // Borrowed from the thread's spare blocks at first use and given back by the ground state, so
    // that a worker's requests share their buffers instead of allocating one each. Its free part is
    // lent to the response stream, which is closed before the block goes back.
    std::unique_ptr<uint8_t[]> responseData_;
    uint64_t responseDataCurrentPosition_ = 0;
    vesk::ProxyConfig* proxyConfig_ = nullptr;
    // From a 407 this request can answer until it finishes; survives the clean-up between plays.
    std::shared_ptr<platform::cfnetwork::HttpAuthentication> requestAuth_;
    std::map<std::string, std::string> requestCredentials_;
    platform::RunLoop* runLoop_ = nullptr;
};
