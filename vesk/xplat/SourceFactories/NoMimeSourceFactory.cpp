/*
 * Answers every framing question for the default server type with one plain request: bodies and
 * URLs pass through, initialise and finalise bodies are null sources, and no state is kept, so
 * each call stands alone.
 */
#include "vesk/xplat/SourceFactories/NoMimeSourceFactory.h"

#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/DataSinkFactory.h"
#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/DataSourceFactory.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

// The part or whole body is returned as given, and the path is ignored.
std::unique_ptr<DataSource> NoMimeSourceFactory::createSource(const std::string&, std::unique_ptr<DataSource> source) {
    return source;
}

// The body handed in is dropped and a null source is returned in its place.
std::unique_ptr<DataSource> NoMimeSourceFactory::createInitialisationSource(std::unique_ptr<DataSource>) {
    return DataSourceFactory::NewNullSource();
}

std::unique_ptr<DataSource> NoMimeSourceFactory::createFinalisationSource(const std::string&, const std::string&,
                                                                          unsigned long long) {
    return DataSourceFactory::NewNullSource();
}

std::unique_ptr<DataSink> NoMimeSourceFactory::createSink(std::shared_ptr<ClientCallbackHandler> handler) {
    return DataSinkFactory::NewMemorySink(std::move(handler), 0);
}

vesk_http_verb NoMimeSourceFactory::getFinalisationMethod() {
    // The verb after the assert only gives a caller that goes on past it some answer; the URL
    // methods below return the URL unchanged for the same reason.
    invokeVeskAssert(false, "false && \"getFinalisationMethod() called when isFinalisationNeeded() returns false\"");
    return VESK_HTTP_VERB_GET;
}

std::string NoMimeSourceFactory::getInitialisationUrl(const std::string& url) {
    invokeVeskAssert(false, "false && \"getInitialisationUrl() called when isInitialisationNeeded() returns false\"");
    return url;
}

std::string NoMimeSourceFactory::getFinalisationUrl(const std::string& url) {
    invokeVeskAssert(false, "false && \"getFinalisationUrl() called when isFinalisationNeeded() returns false\"");
    return url;
}

bool NoMimeSourceFactory::isInitialisationNeeded(bool) { return false; }

bool NoMimeSourceFactory::initialisationWillCompleteTransfer() {
    invokeVeskAssert(false,
                     "false && \"initialisationWillCompleteTransfer() called when isInitialisationNeeded() "
                     "returns false\"");
    return false;
}

vesk_http_verb NoMimeSourceFactory::getPartMethod(vesk_http_verb transferVerb) { return transferVerb; }

vesk_http_verb NoMimeSourceFactory::getInitialisationMethod() {
    invokeVeskAssert(false,
                     "false && \"getInitialisationMethod() called when isInitialisationNeeded() returns false\"");
    return VESK_HTTP_VERB_HEAD;
}

bool NoMimeSourceFactory::requiresSourceOnInitialisation() { return false; }
bool NoMimeSourceFactory::mayChunkUploads(bool) { return false; }
bool NoMimeSourceFactory::isFinalisationNeeded() { return false; }
bool NoMimeSourceFactory::firstChunkSerial() { return false; }
bool NoMimeSourceFactory::lastChunkSerial() { return false; }

std::string NoMimeSourceFactory::getUrl(const std::string& url, int, bool) { return url; }

void NoMimeSourceFactory::addResponseHeader(int, vesk_http_status, const std::pair<std::string, std::string>&,
                                            std::shared_ptr<VeskError>*) {}

// The configured size is returned whatever the total length, with none of the service's limits on
// part size or part count.
unsigned long long NoMimeSourceFactory::getChunkSize(unsigned long long, unsigned long long configuredChunkSize) {
    return configuredChunkSize;
}

void NoMimeSourceFactory::getHeaders(vesk_chunk_type, const std::string&, const std::string&, unsigned int,
                                     HeaderList& headers) {
    // Clearing the list, rather than appending nothing, drops any header already in it, so the
    // caller always gets an empty list back.
    headers.clear();
}

bool NoMimeSourceFactory::uploadInitFinished(vesk_http_status, const UploadCacheData&, bool& completesTransfer) {
    // Reports success with more to follow, although there was no initialise exchange to read.
    completesTransfer = false;
    return true;
}

// False for both: this factory sends no MD5, and it names no cloud store, so `name` stays as it
// was.
bool NoMimeSourceFactory::setMD5Sum(const std::string&) { return false; }
bool NoMimeSourceFactory::getCloudProvider(const UploadCacheData&, std::string&) { return false; }
vesk_http_status NoMimeSourceFactory::filterUploadInitHttpStatus(vesk_http_status status) { return status; }
// False with errorText untouched, since there are no part receipts to check.
bool NoMimeSourceFactory::processChunks(std::string&, unsigned long long) { return false; }

}  // namespace vesk
