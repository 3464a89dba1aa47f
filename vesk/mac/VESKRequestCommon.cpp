/*
 * Carries out one HTTP request for a transfer and answers the worker, request and failure calls
 * that drive it. startWork plays the request, and plays it again for as long as the replay policy
 * asks. Before the request is sent, createSourcesAndSinks picks a body source and a response sink
 * for the operation, prepareTargetURLAndParameters places the parameters in the URL or in a form
 * body, and addRequestHeaders builds the headers. When the first response head arrives, the status
 * is filtered, the replay policy gives a verdict, and the headers are checked; the sink may then
 * be swapped before the status and headers are reported to the transfer. Failures go through
 * setCurrentError, where the first error wins, and through notifyError or notifyHTTPError, which
 * offer the chunk to the transfer for a retry before reporting the failure.
 */
#include "vesk/mac/VESKRequestCommon.h"

#include <algorithm>
#include <cinttypes>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "platform/cfnetwork/HttpMessage.h"
#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/ErrorException.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/DataSinkFactory.h"
#include "vesk/xplat/DataSourceFactory.h"
#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHTTPError.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

using platform::Error;
using platform::ErrorException;
using platform::cfnetwork::HttpMessage;
using vesk::DataSinkFactory;
using vesk::DataSourceFactory;
using vesk::Request;
using vesk::VeskHttpUtils;

namespace {

// Keeps an error response's body for the failure report, up to a bound: a server must not be able
// to make a failing request hold an unbounded body in memory.
class BoundedErrorBodySink : public vesk::DataSink {
public:
    // The inner sink is a string-stream sink and holds at most limit bytes in all.
    explicit BoundedErrorBodySink(uint64_t limit) : inner_(DataSinkFactory::NewStringStreamSink()), limit_(limit) {}
    void haveFinished() override { inner_->haveFinished(); }
    void putData(const void* data, uint64_t length) override {
        // The guard keeps the subtraction from wrapping. For example, with limit 100, kept 90 and
        // a 30-byte block, room is 10 and only 10 bytes are kept. Once kept reaches the limit,
        // room is 0 and later blocks are dropped without error.
        const uint64_t room = limit_ > kept_ ? limit_ - kept_ : 0;
        const uint64_t take = std::min(room, length);
        if (take > 0) {
            inner_->putData(data, take);
            kept_ += take;
        }
    }
    void getData(std::string& body) const override { inner_->getData(body); }
    // The count goes back to zero, so a body that starts over gets the full limit again.
    void resetRange() override {
        inner_->resetRange();
        kept_ = 0;
    }

private:
    std::unique_ptr<vesk::DataSink> inner_;
    const uint64_t limit_;
    uint64_t kept_ = 0;
};

// These headers describe the coded bytes on the wire, so they no longer fit a body that has been
// gunzipped. removeCompressionSensitiveHeaders strips them from the reported headers.
const char* const kCompressionSensitiveHeaders[] = {
    "Content-Length", "ETag", "Content-MD5", "Content-Location", "Content-Range", "Last-Modified", "Content-Encoding"};

// The number of bytes an already validated Content-Range ("bytes first-last/total") states;
// nullopt when it cannot be read.
std::optional<uint64_t> contentRangeLength(const std::string& value) {
    // start is the first digit anywhere in the value. For "bytes 100-199/1000", start is 6, dash
    // is 9 and slash is 13, so first is 100, last is 199 and the result is 100.
    const size_t start = value.find_first_of("0123456789");
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    uint64_t first = 0;
    uint64_t last = 0;
    if (start == std::string::npos || dash == std::string::npos || slash == std::string::npos || start > dash ||
        dash > slash || !vesk::VeskHttpUtils::parseDecimalLength(value.substr(start, dash - start), first) ||
        !vesk::VeskHttpUtils::parseDecimalLength(value.substr(dash + 1, slash - dash - 1), last) || last < first ||
        last - first == std::numeric_limits<uint64_t>::max()) {
        return std::nullopt;
    }
    return last - first + 1;
}

}  // namespace

// The numbered range is copied field by field into byteRange_. The verb, operation and local path
// are assigned in the body, not in the initializer list.
VESKRequestCommon::VESKRequestCommon(std::shared_ptr<vesk::AbstractTransfer> transfer,
                                     std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler, vesk_http_verb verb,
                                     std::string url, Request::OperationType operation,
                                     std::optional<std::string> localPath, const vesk::VeskNumberedRange& range,
                                     std::string etag, std::string lastModified)
    : VESKRequest(std::move(url)),
      transfer_(std::move(transfer)),
      callbackHandler_(std::move(callbackHandler)),
      byteRange_(range.startRange, range.length, range.chunkNumber),
      etag_(std::move(etag)),
      lastModified_(std::move(lastModified)) {
    httpMethod = verb;
    operationType = operation;
    inputFilePath = std::move(localPath);
}

VESKRequestCommon::~VESKRequestCommon() = default;

// --- Work answers ---

void VESKRequestCommon::startWork() {
    // A request runs at most once: a second startWork after isFinished_ is set trips the
    // assertion.
    invokeVeskAssert(!isFinished_, "!_isFinished");
    // Any other exception passes on to the worker, and startWork with it: the transfer ends a
    // request that did not finish as failed.
    auto play = [this] {
        try {
            playRequest();
        } catch (const ErrorException& exception) {
            handlePlayRequestError(exception.error());
        } catch (const platform::InternalInconsistencyException& exception) {
            handleUnexpectedException(exception.what());
        }
    };
    play();
    // Each replay is preceded by cleanup() and followed by replayed(). For example, a
    // TryProxyCredentials verdict calls askForReplay, which leads to exactly one more play unless
    // the policy asks again.
    while (replay_.shouldPlayAgain()) {
        cleanup();
        play();
        replay_.replayed();
    }
    // isFinished_ is set only after both cleanups. From then on, restoreGroundState keeps
    // lastReceivedStatusCode and getSourceLength no longer makes sources.
    cleanupRequestState();
    cleanupAuthState();
    isFinished_ = true;
}

// With no transfer, the request never counts as cancelled.
bool VESKRequestCommon::isCancelled() { return transfer_ ? transfer_->wasCancelled() : false; }

// A timeout is seen only through the recorded error's code; no clock is read here.
bool VESKRequestCommon::hasTimedOut() { return transferError_ && transferError_->code() == VESK_ERROR_TIMEOUT; }

std::shared_ptr<vesk::WorkProvider> VESKRequestCommon::parentWorkProvider() { return transfer_; }

// Before sinks exist, data is left as the caller passed it.
void VESKRequestCommon::getCachedResponseData(std::string& data) {
    if (sink_) sink_->getData(data);
}

uint64_t VESKRequestCommon::getSourceLength() {
    // The sources are made early only if none exist yet and the request has not finished. A
    // failure here is swallowed and the length reads as 0.
    if (!source_ && !isFinished_) {
        // Asked before the first play, as a transfer asks for its progress total: the body source
        // is made now and the first play sends it, so the length is known from the start.
        try {
            createSourcesAndSinks();
        } catch (const ErrorException&) {
            // The play raises it again and reports it.
        }
    }
    // A missing source, such as one whose creation failed, reports a length of 0.
    return source_ ? source_->getLength() : 0;
}

bool VESKRequestCommon::isRangedDownload() const {
    // operationType is read atomically, since RestartAsWholeDownload can change it.
    const int operation = operationType.load();
    return operation == Request::OP_DOWNLOAD_RANGE_TO_MEMORY || operation == Request::OP_DOWNLOAD_RANGE_TO_FILE;
}

void VESKRequestCommon::dataDownloaded(uint64_t bytes) {
    if (transfer_) transfer_->dataTransferred(bytes, false);
}

void VESKRequestCommon::dataUploaded(uint64_t bytes) {
    if (transfer_) transfer_->dataTransferred(bytes, true);
}

// --- set-up ---

void VESKRequestCommon::raise(vesk_error code, const std::string& reason) {
    throw ErrorException(MacVESKUtils::createError(code, reason));
}

// The sink is replaced on every call, while an existing source_ is kept. This lets a call from
// getSourceLength and the later call from a play share one body.
void VESKRequestCommon::createSourcesAndSinks() {
    // A source already made (its length was asked before the first play) is the one to send.
    const vesk_http_verb verb = this->verb();
    const bool bodyVerb = VeskHttpUtils::isHttpMethodValidForUpload(verb);
    switch (operationType.load()) {
        case Request::OP_DOWNLOAD_TO_MEMORY:
        case Request::OP_DOWNLOAD_RANGE_TO_MEMORY:
        case Request::OP_DOWNLOAD_TO_FILE:
        case Request::OP_DOWNLOAD_RANGE_TO_FILE:
            // Downloads send no body. Where the bytes land depends on whether there is a local
            // path and whether the download is ranged.
            if (!source_) source_ = DataSourceFactory::NewNullSource();
            if (!inputFilePath) {
                // With no local path, bytes go to the client's memory callback, placed by
                // byteRange_.
                sink_ = DataSinkFactory::NewMemorySink(callbackHandler_, byteRange_);
            } else if (isRangedDownload()) {
                sink_ =
                    DataSinkFactory::NewByteRangeFileSink(*inputFilePath, byteRange_, transfer_->getFileHandleMutex(),
                                                          transfer_->getOutputFile(), transfer_->getRangeDigests());
            } else {
                sink_ = DataSinkFactory::NewFileSink(*inputFilePath, transfer_->getOutputFile(),
                                                     transfer_->getRangeDigests());
            }
            return;
        case Request::OP_UPLOAD_FROM_FILE:
        case Request::OP_UPLOAD_FROM_MEMORY: {
            // Uploads need a verb that carries a body; any other verb fails the assertion.
            invokeVeskAssert(bodyVerb, "VeskHttpUtils::isHttpMethodValidForUpload(httpMethod)");
            if (!source_) {
                // Made already when the transfer asked for the body's length.
                source_ = makeUploadSource();
                // When the transfer has upload framing, the plain upload source is wrapped by the
                // framing factory.
                if (vesk::MimeSourceFactory* factory = transfer_->getMimeSourceFactory()) {
                    source_ = factory->createSource(transfer_->getAbsoluteFilePath(), std::move(source_));
                }
            }
            // The server's answer to an upload is kept in memory starting at offset 0.
            sink_ = DataSinkFactory::NewMemorySink(callbackHandler_, 0);
            return;
        }
        case Request::OP_SEND_REQUEST:
            if (!source_) {
                // A request without an upload verb sends an empty source.
                source_ = bodyVerb ? DataSourceFactory::NewMemorySource(callbackHandler_)
                                   : DataSourceFactory::NewNullSource();
            }
            sink_ = DataSinkFactory::NewMemorySink(callbackHandler_, 0);
            return;
        case Request::OP_INITIALISE_UPLOAD: {
            vesk::MimeSourceFactory* factory = transfer_->getMimeSourceFactory();
            // raise throws, so the code below never runs with a null factory.
            if (factory == nullptr) {
                raise(VESK_ERROR_OPERATION_ERROR,
                      "VESKRequest cannot start - no upload framing for an initialise request");
            }
            if (!source_) {
                // The factory decides whether the initialise request carries the upload data
                // inside its framing or has no body at all.
                source_ = factory->requiresSourceOnInitialisation()
                              ? factory->createInitialisationSource(makeUploadSource())
                              : DataSourceFactory::NewNullSource();
            }
            sink_ = factory->createSink(callbackHandler_);
            return;
        }
        case Request::OP_FINALISE_UPLOAD: {
            vesk::MimeSourceFactory* factory = transfer_->getMimeSourceFactory();
            if (factory == nullptr) {
                raise(VESK_ERROR_OPERATION_ERROR,
                      "VESKRequest cannot start - no upload framing for a finalise request");
            }
            if (!source_) {
                // The finalise body is built from the file path, the custom content type and the
                // transfer range's length, not from this chunk's range.
                source_ = factory->createFinalisationSource(transfer_->getAbsoluteFilePath(),
                                                            transfer_->getCustomContentType(),
                                                            transfer_->getRequestRange().length);
            }
            sink_ = DataSinkFactory::NewMemorySink(callbackHandler_, 0);
            return;
        }
        default:
            // An unknown operation throws here, so no source or sink is made for it.
            raise(VESK_ERROR_OPERATION_ERROR, "VESKRequest cannot start - invalid operation specified");
    }
}

// A byteRange_ length of 0 means the whole file. A nonzero length reads only that slice, placed
// within the transfer's range.
std::unique_ptr<vesk::DataSource> VESKRequestCommon::makeUploadSource() {
    if (!inputFilePath) return DataSourceFactory::NewMemorySource(callbackHandler_);
    if (byteRange_.length != 0) {
        return DataSourceFactory::NewByteRangeFileSource(transfer_->getRequestRange(), *inputFilePath, byteRange_);
    }
    return DataSourceFactory::NewFileSource(*inputFilePath);
}

// Pairs with an empty name or value are skipped, as are pairs whose encoding comes out empty. The
// rest are joined with '&' and the trailing one is dropped. For example, a=1, b="" and c=2 give
// "a=1&c=2".
std::string VESKRequestCommon::askForAndURLEncodeParameters() {
    vesk::AbstractTransfer::PairList parameters;
    transfer_->copyRequestParameters(parameters);
    std::string encoded;
    for (const auto& [name, value] : parameters) {
        if (name.empty() || value.empty()) continue;
        const std::string encodedName = MacVESKUtils::urlEncode(name);
        const std::string encodedValue = MacVESKUtils::urlEncode(value);
        if (encodedName.empty() || encodedValue.empty()) continue;
        encoded += encodedName + "=" + encodedValue + "&";
    }
    if (!encoded.empty()) encoded.pop_back();
    return encoded;
}

bool VESKRequestCommon::shouldEncodeParametersInBody() {
    // Parameters go in the body only for a POST whose source has no bytes of its own. With no
    // source at all, they go in the URL.
    return verb() == VESK_HTTP_VERB_POST && source_ && source_->getLength() == 0;
}

// On the first play, the input URL and the transfer's parameters are used. A replay with retryURL_
// set takes that URL as it stands, reusing the stored encoding and the earlier body-or-URL choice
// without asking the transfer again.
void VESKRequestCommon::prepareTargetURLAndParameters() {
    if (retryURL_) {
        actualTargetURL_ = *retryURL_;
        // The parameters are not asked again, but a replay must send the same form body.
        if (!encodedParameters_.empty() && parametersInBody_) {
            // The source is rebuilt from the stored parameters, so the replay sends the same form
            // body as the first play.
            source_ = DataSourceFactory::NewFormEncodedParametersSource(encodedParameters_);
        }
        return;
    }
    actualTargetURL_ = inURL();
    encodedParameters_ = askForAndURLEncodeParameters();
    if (encodedParameters_.empty()) return;
    // This reads source_'s length, so it depends on createSourcesAndSinks having set source_
    // already; otherwise the parameters go into the URL.
    parametersInBody_ = shouldEncodeParametersInBody();
    if (parametersInBody_) {
        source_ = DataSourceFactory::NewFormEncodedParametersSource(encodedParameters_);
    } else {
        actualTargetURL_ = MacVESKUtils::addURLEncodedParameters(encodedParameters_, actualTargetURL_);
    }
}

void VESKRequestCommon::addRequestHeaders() {
    // A refused header throws an operation error. The header name appears in the message only if
    // it is itself a valid name.
    auto set = [this](const std::string& name, const std::string& value) {
        if (!setRequestHeader(name, value)) {
            // A CR, LF or NUL would let the value write header lines of its own.
            raise(VESK_ERROR_OPERATION_ERROR,
                  "Invalid request header refused: " +
                      (HttpMessage::isValidHeaderName(name) ? name : std::string("(name)")));
        }
    };
    if (isRangedDownload()) {
        // 64 bytes fit "bytes=" plus two 20-digit numbers and a dash.
        char range[64];
        // A length of 0 asks for an open range: start 500 gives "bytes=500-". Start 500 with
        // length 100 gives "bytes=500-599".
        if (byteRange_.length == 0) {
            snprintf(range, sizeof range, "bytes=%llu-", static_cast<unsigned long long>(byteRange_.startRange));
        } else {
            snprintf(range, sizeof range, "bytes=%llu-%llu", static_cast<unsigned long long>(byteRange_.startRange),
                     static_cast<unsigned long long>(byteRange_.startRange + byteRange_.length - 1));
        }
        set("Range", range);
    }
    // The headers are gathered in order: the transfer's own, then the per-chunk headers, then the
    // framing factory's.
    vesk::AbstractTransfer::PairList headers = transfer_->getRequestHeaders();
    transfer_->getChunkHeaders(inURL().c_str(), static_cast<unsigned>(byteRange_.chunkNumber), headers);
    if (vesk::MimeSourceFactory* factory = transfer_->getMimeSourceFactory()) {
        // The plain factory empties the list it is given, so its pairs are asked into a list of their own.
        vesk::MimeSourceFactory::HeaderList framing;
        factory->getHeaders(transfer_->getChunkType(), source_ ? source_->getContentType() : std::string(), inURL(),
                            static_cast<unsigned>(byteRange_.chunkNumber), framing);
        headers.insert(headers.end(), framing.begin(), framing.end());
    }
    for (const auto& [name, value] : headers) {
        // After a credential chain has been left behind, Authorization and Cookie headers from the
        // client are not sent again.
        if (credentialsLeftBehind_ &&
            (VeskHttpUtils::isHttpHeader(name, "Authorization") || VeskHttpUtils::isHttpHeader(name, "Cookie"))) {
            continue;
        }
        // Content-Type is held back rather than set now, so that exactly one Content-Type is sent
        // below. If the list has several, the last one wins.
        if (VeskHttpUtils::isHttpHeader(name, "Content-Type")) {
            customContentType_ = value;
        } else {
            set(name, value);
        }
    }
    // Authentication is added only when a replay is pending.
    if (isReplayPending()) addHttpAuthentication();
    const bool bodyVerb = VeskHttpUtils::isHttpMethodValidForUpload(verb());
    // A client-supplied Content-Type wins. Otherwise only body verbs send one, taken from the
    // source, which must exist by then.
    if (customContentType_) {
        set("Content-Type", *customContentType_);
    } else if (bodyVerb) {
        set("Content-Type", source_->getContentType());
    }
    // Content-Length always matches the source's byte count for body verbs.
    if (bodyVerb) set("Content-Length", std::to_string(source_->getLength()));
    // This records whether the client's own headers asked for a coding. refusedAnswer uses it to
    // refuse codings that were not asked for.
    encodingAsked_ = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return VeskHttpUtils::isHttpHeader(header.first, "Accept-Encoding");
    });
    if (isDownload()) {
        // A download writes the resource's own bytes at their offsets: a coded answer is no such
        // bytes (a range of it cannot be decoded alone, and the two stacks would decode a whole one
        // differently), so whatever the client's headers ask, no coding is accepted.
        set("Accept-Encoding", vesk::vesk_http::IDENTITY_ENCODING);
        encodingAsked_ = false;
    } else if (transfer_->shouldRequestCompression()) {
        set("Accept-Encoding", "gzip");
        encodingAsked_ = true;
    }
}

// --- the response head ---

bool VESKRequestCommon::handleHttpResponseHeader(const std::shared_ptr<const HttpMessage>& response) {
    // Only the first response head is handled. Once a status is stored, or if the response is
    // null, later heads pass through as accepted.
    if (lastReceivedStatusCode.load() > 0 || !response) return true;
    // Whatever ends the status's handling, the transfer hears the status line and the headers
    // before the request goes on its way.
    std::exception_ptr unexpected;
    try {
        lastReceivedStatusCode = response->responseStatusCode();
        // The transfer may map the raw status to another one. The mapped status is what the
        // verdict and all later steps see.
        const vesk_http_status status = transfer_->filterHttpStatus(lastReceivedStatusCode.load());
        lastReceivedStatusCode = status;
        // A verdict that ends this answer (ignore, restart or replay) returns here, before the
        // status and headers are reported.
        if (!applyResponseVerdict(*response)) return false;
    } catch (const ErrorException& exception) {
        const Error& error = exception.error();
        // An HTTP-status failure resets the stream. Any other failure swaps in the bounded sink so
        // the error body is kept. In both cases only the first error is recorded.
        if (VeskHttpUtils::isHttpError(static_cast<vesk_http_status>(error.code()))) {
            resetStream();
            setCurrentError(MacVESKUtils::createNSErrorForHTTPError(error));
        } else {
            sink_ = std::make_unique<BoundedErrorBodySink>(kMaxKeptErrorBody);
            setCurrentError(MacVESKUtils::createError(error));
        }
    } catch (...) {
        unexpected = std::current_exception();
    }
    sendResponseStatus(*response);
    const bool accepted = computeAndSendResponseHeaders(response);
    // Headers refused by validation stop the exchange, so no body from this answer is taken.
    if (!accepted) stopExchange();
    if (unexpected) std::rethrow_exception(unexpected);
    return accepted;
}

bool VESKRequestCommon::applyResponseVerdict(const HttpMessage& response) {
    using Verdict = RequestReplayPolicy::Verdict;
    const vesk_http_status status = lastReceivedStatusCode.load();
    RequestReplayPolicy::ResponseHead head;
    head.status = status;
    head.rangedDownload = isRangedDownload();
    vesk::VeskRange transferRange;
    if (head.rangedDownload) {
        transferRange = transfer_->getRequestRange();
        // These flags tell the policy whether this chunk is the transfer's first, whether it
        // starts at byte 0, and whether the transfer as a whole is ranged.
        head.startsWithTheTransfer = transferRange.startRange == byteRange_.startRange;
        head.rangeStartsAtZero = byteRange_.startRange == 0;
        head.rangeTransfer = transfer_->isRangeTransfer();
    }
    // Redirected means an error status came after a replay that was sent to a URL other than the
    // one the stack ended at.
    head.redirected = status >= 400 && retryURL_ && finalURL() != *retryURL_;
    // The log line shows both the transfer range and the chunk range. Returning false turns this
    // answer down without failing the request.
    auto ignoring = [&](const char* what) {
        VESK_LOG_WARN("%s Transfer range %llu:%llu Request Range %llu:%llu%s", what,
                      static_cast<unsigned long long>(transferRange.startRange),
                      static_cast<unsigned long long>(transferRange.length),
                      static_cast<unsigned long long>(byteRange_.startRange),
                      static_cast<unsigned long long>(byteRange_.length), forURLInLogLines().c_str());
        return false;
    };
    const Verdict verdict = replay_.onResponseHead(head);
    switch (verdict) {
        case Verdict::Accept:
            return true;
        // The sink's range is reset so the whole body is written from the start.
        case Verdict::AcceptWholeResource:
            sink_->resetRange();
            if (head.rangeTransfer && !inputFilePath) {
                // The client places blocks by offset in room for its range alone: of the whole
                // resource only that range may reach it.
                if (transferRange.startRange != 0) {
                    raise(VESK_ERROR_DOWNLOAD_FAILED, "A range of the resource was answered with the whole resource");
                }
                sink_ = DataSinkFactory::NewMemorySink(callbackHandler_, vesk::VeskRange(0, transferRange.length));
            }
            return true;
        case Verdict::IgnoreOutOfRange:
            return ignoring("Ignoring full resource transfer for out of range request.");
        case Verdict::IgnoreRangeNotSatisfiable:
            return ignoring("Ignoring HTTP_RANGE_NOT_SATISFIABLE.");
        case Verdict::RestartAsWholeDownload:
            // The chunk becomes one whole-resource download, with start 0, length 0 and chunk -1.
            // Returning false ends this answer.
            byteRange_ = vesk::VeskNumberedRange(0, 0, -1);
            operationType = inputFilePath ? Request::OP_DOWNLOAD_TO_FILE : Request::OP_DOWNLOAD_TO_MEMORY;
            return false;
        case Verdict::TryProxyCredentials:
            // As defined here, applyProxyCredentialsForReplay returns false, so this case falls
            // through to the failure below.
            if (applyProxyCredentialsForReplay(response)) {
                if (chainLeftCredentialsBehind()) credentialsLeftBehind_ = true;
                retryURL_ = finalURL();
                replay_.askForReplay();
                return false;
            }
            break;
        case Verdict::Fail:
        case Verdict::FailAfterReplays:
            break;
    }
    // Every case that gets here throws an HTTP error whose reason comes from the policy, the
    // status and the status line.
    const std::string statusLine = response.copyResponseStatusLine().value_or("");
    throw ErrorException(MacVESKUtils::createHTTPError(status, RequestReplayPolicy::failureReason(verdict, status,
                                                                                                  statusLine)));
}

bool VESKRequestCommon::applyProxyCredentialsForReplay(const HttpMessage& /*response*/) { return false; }

void VESKRequestCommon::sendResponseStatus(const HttpMessage& response) {
    std::string version;
    // A missing version or reason phrase is sent as an empty string, with a warning.
    if (auto found = response.copyVersion()) {
        version = *found;
    } else {
        VESK_LOG_WARN("Failed to extract the HttpVersion, Setting it as empty string");
    }
    std::string reason;
    std::optional<std::string> phrase;
    if (auto line = response.copyResponseStatusLine()) phrase = MacVESKUtils::extractReasonPhraseFromStatusLine(*line);
    if (phrase) {
        reason = *phrase;
    } else {
        VESK_LOG_WARN("Failed to extract the Http ReasonPhrase, Setting it as empty string");
    }
    // The transfer receives the mapped status, not the raw one.
    transfer_->processResponseStatus(wrapper(), version.c_str(), lastReceivedStatusCode.load(), reason.c_str());
}

bool VESKRequestCommon::computeAndSendResponseHeaders(const std::shared_ptr<const HttpMessage>& response) {
    // A null response is accepted without any header checks.
    if (!response) return true;
    if (!validateResponseHeaders(*response)) return false;
    if (!responseHeaders_.empty()) {
        // Headers are passed on only if any survived validation, together with a flag saying
        // whether an error is already recorded.
        transfer_->processResponseHeaders(wrapper(), responseHeaders_, transferError_.has_value(),
                                          actualTargetURL_.c_str());
    }
    return true;
}

bool VESKRequestCommon::validateResponseHeaders(const HttpMessage& response) {
    responseHeaders_.clear();
    // The header list is reset on every call, so a second head never adds to the first one's
    // headers.
    responseHeaders_.reserve(response.copyAllHeaderFields().size());
    rangeBodyLength_.reset();
    std::optional<std::string> contentLength;
    std::optional<std::string> contentRange;
    std::optional<std::string> contentEncoding;
    std::optional<std::string> contentType;
    for (const auto& [name, value] : response.copyAllHeaderFields()) {
        // Content-Length is held out of the loop and appended last, once and only if it is
        // non-empty. If it appears more than once, the last value wins.
        if (VeskHttpUtils::isHttpHeader(name, "Content-Length")) {
            contentLength = value;
            continue;
        }
        if (VeskHttpUtils::isHttpHeader(name, "Content-Range")) contentRange = value;
        if (VeskHttpUtils::isHttpHeader(name, "Content-Encoding")) contentEncoding = value;
        if (VeskHttpUtils::isHttpHeader(name, "Content-Type")) contentType = value;
        responseHeaders_.emplace_back(name, value);
    }
    if (contentLength && !contentLength->empty()) responseHeaders_.emplace_back("Content-Length", *contentLength);

    // A refusal records a network error and empties the headers, so nothing is reported. The false
    // return makes the caller stop the exchange.
    const std::string refusal = refusedAnswer(contentLength, contentRange, contentEncoding, contentType);
    if (!refusal.empty()) {
        setCurrentError(MacVESKUtils::createError(VESK_ERROR_NETWORK, refusal));
        responseHeaders_.clear();
        return false;
    }
    // The expected body length is set only for a 206 with Content-Range whose body bytes equal the
    // range's bytes, that is, when there is no Content-Length or the body is not coded. For
    // example, "bytes 0-99/500" gives 100.
    const bool partial = lastReceivedStatusCode.load() == 206;
    const bool coded = contentEncoding && !isIdentityCoding(*contentEncoding);
    if (contentRange && partial && (!contentLength || contentLength->empty() || !coded)) {
        rangeBodyLength_ = contentRangeLength(*contentRange);
    }

    // Gzip is decoded here only when this stack decodes, the transfer asked for compression, and
    // Content-Encoding contains "gzip" in any case. The coded length headers are then dropped.
    if (contentEncoding && decodesGzipResponses() && transfer_->shouldRequestCompression() &&
        boost::algorithm::ifind_first(*contentEncoding, "gzip")) {
        sink_ = DataSinkFactory::NewGzipFilteredSink(std::move(sink_));
        removeCompressionSensitiveHeaders();
    }
    return true;
}

std::string VESKRequestCommon::refusedAnswer(const std::optional<std::string>& contentLength,
                                             const std::optional<std::string>& contentRange,
                                             const std::optional<std::string>& contentEncoding,
                                             const std::optional<std::string>& contentType) const {
    // An empty string means the answer is accepted. A bad Content-Range is refused for any status,
    // while the later checks apply only to 2xx answers to downloads.
    if (contentRange &&
        !VeskHttpUtils::validateContentRangeHeader(*contentRange, byteRange_.startRange, byteRange_.length)) {
        char reason[256];
        snprintf(reason, sizeof reason, " received for requested range: bytes %lld-%lld",
                 static_cast<long long>(byteRange_.startRange),
                 static_cast<long long>(byteRange_.startRange + byteRange_.length - 1));
        return "Invalid content-range header: " + *contentRange + reason;
    }
    const vesk_http_status status = lastReceivedStatusCode.load();
    // Non-downloads and non-2xx answers pass the remaining checks.
    if (!isDownload() || status < 200 || status > 299) return std::string();
    const bool coded = contentEncoding && !isIdentityCoding(*contentEncoding);
    // A download asks for the resource's own bytes at their offsets: what it cannot place byte for
    // byte is refused rather than written where those bytes belong.
    if (status == 206 && isRangedDownload()) {
        if (contentType &&
            boost::algorithm::istarts_with(boost::algorithm::trim_copy(*contentType), "multipart/byteranges")) {
            return "A multipart answer to a single range: " + *contentType;
        }
        if (!contentRange) return "A partial answer without a content-range header";
        // Every byte of the range must come: a body shorter than its Content-Range would end as
        // a complete chunk with a hole.
        uint64_t length = 0;
        const std::optional<uint64_t> rangeLength = contentRangeLength(*contentRange);
        // A present, non-empty Content-Length on an uncoded body must equal the range's length.
        // For example, "bytes 0-99/500" with Content-Length 90 is refused, as is a Content-Length
        // that cannot be parsed.
        if (contentLength && !contentLength->empty() && !coded &&
            (!VeskHttpUtils::parseDecimalLength(*contentLength, length) || !rangeLength || length != *rangeLength)) {
            return "Content-length " + *contentLength + " does not match content-range " + *contentRange;
        }
    }
    // For downloads, addRequestHeaders always clears encodingAsked_, so any coding other than
    // identity is refused here.
    if (coded && !encodingAsked_) {
        return "A content-encoding the request did not ask for: " + *contentEncoding;
    }
    return std::string();
}

bool VESKRequestCommon::isIdentityCoding(const std::string& value) {
    // A blank value, or one equal to IDENTITY_ENCODING ignoring case and surrounding spaces,
    // counts as no coding.
    const std::string coding = boost::algorithm::trim_copy(value);
    return coding.empty() || boost::algorithm::iequals(coding, vesk::vesk_http::IDENTITY_ENCODING);
}

bool VESKRequestCommon::isDownload() const {
    const int operation = operationType.load();
    return operation == Request::OP_DOWNLOAD_TO_MEMORY || operation == Request::OP_DOWNLOAD_TO_FILE ||
           isRangedDownload();
}

void VESKRequestCommon::checkRangeBodyWithin() const {
    // This passes when no range length is known. For example, 101 body bytes for a range of 100
    // raise VESK_ERROR_TOO_MUCH_DATA.
    if (!rangeBodyLength_ || bodyBytesReceived_ <= *rangeBodyLength_) return;
    raise(VESK_ERROR_TOO_MUCH_DATA,
          "The response body runs past its content-range: " + std::to_string(bodyBytesReceived_) +
              " body bytes for a range of " + std::to_string(*rangeBodyLength_));
}

void VESKRequestCommon::checkRangeBodyComplete() const {
    // For example, 90 of 100 bytes raises a network error, so the chunk does not end with a hole.
    if (!rangeBodyLength_ || bodyBytesReceived_ >= *rangeBodyLength_) return;
    raise(VESK_ERROR_NETWORK, "The network connection was lost: " + std::to_string(bodyBytesReceived_) + " of " +
                                  std::to_string(*rangeBodyLength_) + " body bytes received");
}

void VESKRequestCommon::removeCompressionSensitiveHeaders() {
    // Matching is done by isHttpHeader, so each listed name is removed however the server cased
    // it.
    std::erase_if(responseHeaders_, [](const std::pair<std::string, std::string>& header) {
        return std::any_of(std::begin(kCompressionSensitiveHeaders), std::end(kCompressionSensitiveHeaders),
                           [&](const char* name) { return VeskHttpUtils::isHttpHeader(header.first, name); });
    });
}

void VESKRequestCommon::resetStream() {
    // The old sink is finished first. Its failure is only logged, since an error is already being
    // handled.
    if (sink_) {
        try {
            sink_->haveFinished();
        } catch (const ErrorException& exception) {
            VESK_LOG_INFO("SecondaryResponseError: %s", MacVESKUtils::formatError(exception.error()).c_str());
        }
    }
    // Without chunking, the body goes to the client's memory callback, from the chunk's start when
    // it has a length and from 0 otherwise. With chunking, it is kept in the bounded sink for the
    // failure report.
    if (!transfer_->isChunkingAllowed()) {
        sink_ = DataSinkFactory::NewMemorySink(callbackHandler_, byteRange_.length != 0 ? byteRange_.startRange : 0);
    } else {
        sink_ = std::make_unique<BoundedErrorBodySink>(kMaxKeptErrorBody);
    }
}

// --- failures ---

bool VESKRequestCommon::setCurrentError(const Error& error) {
    // The first error wins. Later ones are logged and false is returned, so callers can tell
    // whether theirs was recorded.
    if (transferError_) {
        VESK_LOG_INFO("SecondaryResponseError: %s", MacVESKUtils::formatError(error).c_str());
        return false;
    }
    transferError_ = error;
    return true;
}

void VESKRequestCommon::handlePlayRequestError(const Error& error) {
    // A play that failed asks for nothing more; only a response decides on a replay.
    replay_.playFailed();
    // Without chunking, an HTTP error is not reported from here; the response body already went to
    // the client through resetStream's memory sink.
    const bool httpError = MacVESKUtils::isHttpError(error);
    const Error converted =
        httpError ? MacVESKUtils::createNSErrorForHTTPError(error) : MacVESKUtils::createError(error);
    VESK_LOG_INFO("VeskRequest (%s to %s) Notifying error: %lu message: %s%s", verbText().c_str(),
                  loggableURL().c_str(), static_cast<unsigned long>(converted.code()),
                  MacVESKUtils::formatError(error).c_str(), forURLInLogLines().c_str());
    if (httpError) {
        if (transfer_->isChunkingAllowed()) notifyHTTPError(converted);
        return;
    }
    notifyError(converted);
}

void VESKRequestCommon::handleUnexpectedException(const std::string& description) {
    // An unexpected exception is reported like any other operation error, with its text in the
    // message.
    replay_.playFailed();
    VESK_LOG_INFO("VeskRequest (%s to %s) Caught unexpected error \u200b%s%s", verbText().c_str(),
                  loggableURL().c_str(), description.c_str(), forURLInLogLines().c_str());
    notifyError(VESK_ERROR_OPERATION_ERROR, "Unexpected Error: " + description + "\n");
}

void VESKRequestCommon::notifyError(int code, const std::string& message) {
    notifyError(MacVESKUtils::createError(static_cast<vesk_error>(code), message));
}

void VESKRequestCommon::notifyError(const Error& error) {
    // The chunk is first offered to the transfer for a retry, with an HTTP error of status 0
    // because no HTTP status applies.
    lastReceivedError = static_cast<int>(error.code());
    const bool retry = transfer_->retryChunkError(byteRange_.chunkNumber, MacVESKUtils::createVeskError(error),
                                                  MacVESKUtils::createHTTPErrorPtr(0, ""));
    if (retry) {
        VESK_LOG_WARN("Chunk %d failed - Retrying. ErrorCode: %d ErrorMessage: %s%s", byteRange_.chunkNumber,
                      lastReceivedStatusCode.load(), MacVESKUtils::formatError(error).c_str(),
                      forURLInLogLines().c_str());
        // On a retry the recorded error is cleared, so the next play can record its own.
        transferError_.reset();
        return;
    }
    if (const std::optional<std::string> url = urlForLogLines()) {
        VESK_LOG_INFO("transfer notifyError with veskError for url %s", url->c_str());
    }
    transfer_->notifyError(MacVESKUtils::createVeskError(error));
}

void VESKRequestCommon::notifyHTTPError(const Error& error) {
    try {
        invokeVeskAssert(MacVESKUtils::isHttpError(error), "[MacVESKUtils isHttpError:error]");
        // The HTTP status is taken from the error's code, replacing the one filtered from the
        // response.
        lastReceivedStatusCode = static_cast<int>(error.code());
        std::shared_ptr<vesk::VeskHTTPError> httpError = MacVESKUtils::createHTTPErrorPtrFromNSError(error);
        const bool retry = transfer_->retryChunkError(
            byteRange_.chunkNumber,
            MacVESKUtils::createVeskError(VESK_ERROR_CHUNK_HTTP_ERROR, "Vesk Error chunk failed with HTTP error"),
            httpError);
        if (retry) {
            VESK_LOG_WARN("Chunk %d failed - Retrying. ErrorCode: %d ErrorMessage: %s%s", byteRange_.chunkNumber,
                          lastReceivedStatusCode.load(), MacVESKUtils::formatError(error).c_str(),
                          forURLInLogLines().c_str());
            return;
        }
        // If the chunk is not retried, the kept body is passed to the client's body callback from
        // offset 0, and then the failure is reported.
        std::string body;
        getCachedResponseData(body);
        if (transfer_->isChunkingAllowed() && callbackHandler_ && !body.empty()) {
            callbackHandler_->invokeResponseBodyCallback(0, body.data(), body.size());
        }
        // The error object carries a body only when the stack put one there; otherwise the body
        // the sink kept is the one to report.
        std::string responseBody = httpError ? httpError->getResponseBody() : std::string();
        // A store's answer may echo the request's credentials (S3 shows its canonical request).
        if (responseBody.empty()) responseBody = vesk::VESKUtils::withoutCredentials(body);
        const std::string message = "Vesk Error chunk failed with httpstatus code: " +
                                    std::to_string(httpError ? httpError->getHTTPStatus() : 0) +
                                    "http response body: " + responseBody;
        // Only the logged copy is cut to kMaxLoggedErrorBody; the transfer receives the full
        // message.
        VESK_LOG_WARN("%s", message.substr(0, kMaxLoggedErrorBody).c_str());
        transfer_->notifyError(MacVESKUtils::createVeskError(VESK_ERROR_CHUNK_RETRY_FAILED, message));
    } catch (const ErrorException& exception) {
        // The stack that names the request's URL there puts it in place of the line's last blank.
        const std::string forURL = forURLInLogLines();
        VESK_LOG_INFO("VeskRequest (%s to %s) Caught unexpected error%s", verbText().c_str(), loggableURL().c_str(),
                      forURL.empty() ? " " : forURL.c_str());
        VESKRequestCommon::notifyError(VESK_ERROR_OPERATION_ERROR,
                                       "Unexpected Error: " + MacVESKUtils::formatError(exception.error()) + "\n");
    }
}

// Per-play state is cleared, while sink_, retryURL_, encodedParameters_, parametersInBody_ and
// credentialsLeftBehind_ are kept for a replay to reuse. After the request finishes, the last
// status is kept.
void VESKRequestCommon::restoreGroundState() {
    source_.reset();
    actualTargetURL_.clear();
    responseHeaders_.clear();
    transferError_.reset();
    customContentType_.reset();
    sinkFinished_ = false;
    responseComplete = false;
    rangeBodyLength_.reset();
    bodyBytesReceived_ = 0;
    if (!isFinished_) lastReceivedStatusCode = 0;
}

std::string VESKRequestCommon::forURLInLogLines() const {
    const std::optional<std::string> url = urlForLogLines();
    // An empty result leaves log lines without a URL suffix.
    return url ? " for url " + *url : std::string();
}

std::string VESKRequestCommon::verbText() const { return VeskHttpUtils::getHttpVerb(verb()); }

std::string VESKRequestCommon::loggableURL() const {
    // The query is stripped before logging. The prepared target URL is used once one exists, and
    // the input URL before that.
    return vesk::VESKUtils::urlWithoutQuery(actualTargetURL_.empty() ? inURL() : actualTargetURL_);
}
