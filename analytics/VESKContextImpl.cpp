/*
 * Holds the state of one analytics request and answers the engine's callbacks for it. The sender
 * fills headers, parameters, chunk headers and the body before sending. The engine's workers then
 * pull those out through the add and body handlers, and push status, headers, response body and
 * errors back in. Completion or error sets a flag under mutex_ that waitforcompletion waits on.
 * The last step is clearContext, which marks the context cleared and then erases its entry from
 * the pending-request map it holds weakly, after which the object may be gone.
 */
#include "analytics/VESKContextImpl.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "analytics/PendingRequestMap.h"

namespace analytics {

namespace {

// Response header names are stored lower-cased, so lookups do not depend on the server's case; a
// null name becomes the empty key.
std::string lowerCase(const char* text) {
    std::string result = text != nullptr ? text : "";
    // Each char goes through unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Copies `text` with its terminating NUL into a field of `capacity` bytes; false (field left as
// it was) when it does not fit.
bool copyField(const std::string& text, char* field, size_t capacity) {
    // The NUL needs a byte too: a 4-byte field takes at most 3 characters, so a text of size 4 is
    // refused.
    if (text.size() >= capacity) {
        return false;
    }
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

VESKContextImpl::VESKContextImpl(std::weak_ptr<PendingRequestMap> pendingRequests, uint32_t timeout)
    : timeout_(timeout), pendingRequests_(std::move(pendingRequests)) {}

VESKContextImpl::~VESKContextImpl() = default;

void VESKContextImpl::handleResponseBody(vesk_engine_handle, uint64_t, const void* data, uint64_t length) {
    // The offset is ignored and chunks are appended as they arrive. With 60000 bytes held and a
    // 10000-byte chunk, room is 5536, so only 5536 are kept; later chunks then return at once.
    if (data == nullptr || response_.size() >= kMaxStoredResponseBytes) {
        return;
    }
    const size_t room = kMaxStoredResponseBytes - response_.size();
    const size_t take = length < room ? static_cast<size_t>(length) : room;
    response_.append(static_cast<const char*>(data), take);
}

void VESKContextImpl::handleResponseHeader(vesk_engine_handle, vesk_const_char_pair* headers, uint32_t count) {
    if (headers == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A name repeated in the same or a later call keeps only the last value.
        responseHeaders_[lowerCase(headers[i].key)] = headers[i].value != nullptr ? headers[i].value : "";
    }
}

void VESKContextImpl::handleRequestBody(vesk_engine_handle, uint64_t offset, void* buffer, uint64_t& length,
                                        uint64_t maximum) {
    // Served by offset and kept whole: a body larger than one call's maximum comes in several
    // calls, and a replayed request (redirect, proxy authentication) reads it again from 0.
    length = 0;
    // A 10-byte body with maximum 4 is served as 4, 4 and 2 bytes from offsets 0, 4 and 8; offset
    // 10 yields 0, which ends the body.
    if (buffer == nullptr || offset >= requestBody_.size()) {
        return;
    }
    const uint64_t remaining = requestBody_.size() - offset;
    const uint64_t take = std::min(remaining, maximum);
    std::memcpy(buffer, requestBody_.data() + offset, static_cast<size_t>(take));
    length = take;
}

void VESKContextImpl::handleRequestBodyContentLength(vesk_engine_handle, uint64_t& length) {
    length = requestBody_.size();
}

void VESKContextImpl::handleError(vesk_engine_handle, vesk_error error, const char* message) {
    // Releases a waiter just as completion does, so waitforcompletion also returns true for a
    // failed request; getError tells the two apart.
    error_ = error;
    errorDescription_ = message != nullptr ? message : "";
    markResponseCompleted();
}

void VESKContextImpl::handleProgress(vesk_engine_handle, uint64_t, uint64_t) {}

void VESKContextImpl::handleMonitor(vesk_engine_handle, vesk_monitor_callback_selector, const void*, uint64_t) {}

void VESKContextImpl::handleContentLength(vesk_engine_handle, uint64_t) {}

void VESKContextImpl::handleCompletion(vesk_engine_handle) { markResponseCompleted(); }

void VESKContextImpl::handleStatusLine(vesk_engine_handle, const char*, vesk_http_status status, const char*) {
    status_ = status;
}

// Only records the cancellation; it does not set the completion flag, so a waiter is released only
// by completion or error.
void VESKContextImpl::handleCancellation(vesk_engine_handle) { cancelled_ = true; }

void VESKContextImpl::handlePaused(vesk_engine_handle) {}

void VESKContextImpl::handleAddHeader(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t& count) {
    copyNamedValues(headers_, pairs, capacity, count);
}

void VESKContextImpl::handleAddChunkHeader(vesk_engine_handle, vesk_chunk_type type, const char*, uint32_t,
                                           vesk_pair* pairs, uint32_t capacity, uint32_t& count) {
    count = 0;
    if (pairs == nullptr) {
        return;
    }
    // Only headers added for this chunk type are offered, in the order addChunkHeader added them,
    // up to capacity; a pair that does not fit is still counted, with its fields left as they
    // were.
    const auto range = chunkHeaders_.equal_range(type);
    for (auto it = range.first; it != range.second && count < capacity; ++it) {
        copyField(it->second.first, pairs[count].key, kMaxNameBytes);
        copyField(it->second.second, pairs[count].value, kMaxValueBytes);
        ++count;
    }
}

void VESKContextImpl::handleAddParameters(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t& count) {
    copyNamedValues(parameters_, pairs, capacity, count);
}

void VESKContextImpl::handleAuth(vesk_engine_handle, vesk_pair&) {}

void VESKContextImpl::handleSslCertificatePolicy(vesk_engine_handle, const char*, int&) {}

// Reports the time-out given at construction, not the engine's configured default.
void VESKContextImpl::handleSetTimeout(vesk_engine_handle, uint32_t& seconds) { seconds = timeout_; }

int VESKContextImpl::handleChunkErrorRetry(vesk_engine_handle, vesk_chunk_type, uint32_t, vesk_error error,
                                           vesk_http_status status, const char*) {
    const int code = static_cast<int>(error);
    if (code > 99999) {
        return 0;
    }
    // Retry is offered only for a time-out or network error, or for a status of 101 or more; codes
    // above 99999 never retry.
    if (code != VESK_ERROR_TIMEOUT && code != VESK_ERROR_NETWORK && static_cast<int>(status) < 101) {
        return 0;
    }
    if (retryCount_ == 0) {
        return 0;
    }
    // The answer counts down: with the default of 3 it returns 3, 2 and 1, then 0 for every later
    // failure.
    const uint32_t answer = retryCount_;
    --retryCount_;
    return static_cast<int>(answer);
}

void VESKContextImpl::addHeader(const std::string& name, const std::string& value) { headers_[name] = value; }

void VESKContextImpl::addChunkHeader(vesk_chunk_type type, const std::string& name, const std::string& value) {
    chunkHeaders_.emplace(type, std::make_pair(name, value));
}

void VESKContextImpl::addParameter(const std::string& name, const std::string& value) { parameters_[name] = value; }

void VESKContextImpl::clearResponse() {}

void VESKContextImpl::clearMemoryBuffer() { requestBody_.clear(); }

void VESKContextImpl::setMemoryBuffer(std::string body) { requestBody_ = std::move(body); }

void VESKContextImpl::setToken(unsigned long token) { token_.store(token); }

void VESKContextImpl::setResponseStatus(vesk_http_status status) { status_ = status; }

bool VESKContextImpl::waitforcompletion() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a completion that came before the wait started and spurious wake-ups;
    // false means 360 s passed without completion or error.
    return condition_.wait_for(lock, std::chrono::seconds(kCompletionWaitSeconds),
                               [this] { return responseCompleted_; });
}

std::map<std::string, std::string> VESKContextImpl::getHeaders() const { return headers_; }

std::map<std::string, std::string> VESKContextImpl::getResponseHeaders() const { return responseHeaders_; }

vesk_http_status VESKContextImpl::getStatus() const { return status_; }

vesk_error VESKContextImpl::getError() const { return error_; }

std::string VESKContextImpl::getErrorDescp() const { return errorDescription_; }

std::string VESKContextImpl::getResponse() const { return response_; }

std::string VESKContextImpl::getRequestBody() const { return requestBody_; }

bool VESKContextImpl::wasCancelled() const { return cancelled_; }

uint32_t VESKContextImpl::getRetryCount() const { return retryCount_; }

unsigned long VESKContextImpl::getToken() const { return token_.load(); }

bool VESKContextImpl::isResponseCompleted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return responseCompleted_;
}

void VESKContextImpl::clearContext() {
    // The mark goes first: a sender that stores the entry after this read the token (possibly
    // still 0) sees the mark and removes the entry itself.
    cleared_.store(true);
    const unsigned long token = token_.load();
    // The map may hold the last reference to this object: nothing below may touch a member.
    if (std::shared_ptr<PendingRequestMap> pending = pendingRequests_.lock()) {
        // A token still 0 finds no entry here; the sender then sees the cleared mark and removes
        // the real entry itself.
        pending->erase(token);
    }
}

void VESKContextImpl::copyNamedValues(const std::map<std::string, std::string>& values, vesk_pair* pairs,
                                      uint32_t capacity, uint32_t& count) {
    // count is reset first, so a null buffer reports zero pairs; pairs go out sorted by name, and
    // writing stops at capacity even when more remain.
    count = 0;
    if (pairs == nullptr) {
        return;
    }
    for (const auto& [name, value] : values) {
        if (count >= capacity) {
            break;
        }
        copyField(name, pairs[count].key, kMaxNameBytes);
        copyField(value, pairs[count].value, kMaxValueBytes);
        ++count;
    }
}

void VESKContextImpl::markResponseCompleted() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        responseCompleted_ = true;
    }
    condition_.notify_one();
}

}  // namespace analytics
