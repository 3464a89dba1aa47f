#pragma once

#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"

namespace vesk {

// The default server type: every upload is one plain request whose URL and body pass through
// unchanged, with no initialise or finalise step and no parts. The operations that only a framed
// upload may ask assert (the caller should have asked isInitialisationNeeded or
// isFinalisationNeeded first) and still answer.
//
// Threads: no state; any thread.
class NoMimeSourceFactory : public MimeSourceFactory {
public:
    std::unique_ptr<DataSource> createSource(const std::string& path, std::unique_ptr<DataSource> source) override;
    std::unique_ptr<DataSource> createInitialisationSource(std::unique_ptr<DataSource> source) override;
    std::unique_ptr<DataSource> createFinalisationSource(const std::string& path, const std::string& contentType,
                                                         unsigned long long contentLength) override;
    std::unique_ptr<DataSink> createSink(std::shared_ptr<ClientCallbackHandler> handler) override;
    vesk_http_verb getFinalisationMethod() override;
    std::string getInitialisationUrl(const std::string& url) override;
    std::string getFinalisationUrl(const std::string& url) override;
    bool isInitialisationNeeded(bool chunkingAllowed) override;
    bool initialisationWillCompleteTransfer() override;
    vesk_http_verb getInitialisationMethod() override;
    // Parts go to the client's server, with the client's verb.
    vesk_http_verb getPartMethod(vesk_http_verb transferVerb) override;
    bool requiresSourceOnInitialisation() override;
    bool mayChunkUploads(bool chunkingAllowed) override;
    bool isFinalisationNeeded() override;
    bool firstChunkSerial() override;
    bool lastChunkSerial() override;
    std::string getUrl(const std::string& url, int chunkNumber, bool isLast) override;
    void addResponseHeader(int chunkNumber, vesk_http_status status, const std::pair<std::string, std::string>& header,
                           std::shared_ptr<VeskError>* error) override;
    unsigned long long getChunkSize(unsigned long long totalLength, unsigned long long configuredChunkSize) override;
    void getHeaders(vesk_chunk_type chunkType, const std::string& contentType, const std::string& url,
                    unsigned int chunkNumber, HeaderList& headers) override;
    bool uploadInitFinished(vesk_http_status status, const UploadCacheData& record, bool& completesTransfer) override;
    bool setMD5Sum(const std::string& md5) override;
    bool getCloudProvider(const UploadCacheData& record, std::string& name) override;
    vesk_http_status filterUploadInitHttpStatus(vesk_http_status status) override;
    bool processChunks(std::string& errorText, unsigned long long expectedParts) override;
};

}  // namespace vesk
