#include "platform/cfnetwork/HttpReadStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/cfnetwork/CurlMultiDriver.h"
#include "platform/cfnetwork/StreamedBody.h"

namespace platform::cfnetwork {

namespace {

// Below this many unread bytes a paused exchange is resumed.
constexpr size_t kReceiveLowWater = HttpReadStream::kReceiveHighWater / 2;
// The smallest buffer a stream allocates: a small response takes one block of this size.
constexpr size_t kInitialBufferSize = 16 * 1024;
// How long a read that waits for bytes lets libcurl run before it looks again.
constexpr auto kReadWaitSlice = std::chrono::milliseconds(100);
// The largest buffer a thread keeps for its next stream: what the high-water mark and one more
// delivery may need.
constexpr size_t kLargestSpareBuffer = 2 * HttpReadStream::kReceiveHighWater;

// The buffer of this thread's last closed stream that had one, for the thread's next stream that
// needs one: a stream whose client falls behind grows its buffer to a megabyte or more, and memory
// fresh from the system costs a page fault for each of its pages. Only the owning thread touches it.
struct SpareBuffer {
    std::unique_ptr<uint8_t[]> buffer;
    size_t capacity = 0;

    // A stream closed while its thread's objects are destroyed finds the spare gone.
    static inline thread_local bool gone = false;
    ~SpareBuffer() { gone = true; }

    // A buffer of at least `size` bytes and its capacity: the spare one when it is large enough.
    std::unique_ptr<uint8_t[]> take(size_t size, size_t& capacityOut) {
        if (!gone && buffer && capacity >= size) {
            capacityOut = capacity;
            capacity = 0;
            return std::move(buffer);
        }
        capacityOut = size;
        return std::make_unique_for_overwrite<uint8_t[]>(size);
    }
    void giveBack(std::unique_ptr<uint8_t[]> given, size_t givenCapacity) {
        if (gone || !given || givenCapacity <= capacity || givenCapacity <= kInitialBufferSize ||
            givenCapacity > kLargestSpareBuffer) {
            return;
        }
        buffer = std::move(given);
        capacity = givenCapacity;
    }
};
thread_local SpareBuffer tSpareBuffer;

}  // namespace

std::shared_ptr<HttpReadStream> HttpReadStream::createForHTTPRequest(std::shared_ptr<const HttpMessage> request) {
    if (!request || !request->isRequest()) return nullptr;
    std::shared_ptr<HttpReadStream> stream(new HttpReadStream(std::move(request), nullptr));
    stream->init();
    return stream;
}

std::shared_ptr<HttpReadStream> HttpReadStream::createForStreamedHTTPRequest(std::shared_ptr<const HttpMessage> request,
                                                                             std::shared_ptr<ReadStream> body) {
    if (!request || !request->isRequest() || !std::dynamic_pointer_cast<StreamedBody>(body)) return nullptr;
    std::shared_ptr<HttpReadStream> stream(new HttpReadStream(std::move(request), std::move(body)));
    stream->init();
    return stream;
}

HttpReadStream::HttpReadStream(std::shared_ptr<const HttpMessage> request, std::shared_ptr<ReadStream> body)
    : request_(std::move(request)), bodyStream_(std::move(body)) {}

void HttpReadStream::init() {
    std::weak_ptr<HttpReadStream> weak = weak_from_this();
    client_ = std::make_unique<StreamClient>([weak] {
        if (auto stream = weak.lock()) stream->perform();
    });
}

HttpReadStream::~HttpReadStream() { close(); }

void HttpReadStream::setCertificateAuthorityFileForTest(const std::string& path) {
    CurlHttpExchange::setCertificateAuthorityFileForTest(path);
}

void HttpReadStream::setHTTPProxy(ProxyEndpoint proxy) {
    options_.proxyKind = CurlHttpExchange::ProxyKind::HTTP;
    options_.proxyHost = std::move(proxy.host);
    options_.proxyPort = proxy.port;
}

void HttpReadStream::setSOCKSProxy(ProxyEndpoint proxy) {
    options_.proxyKind = CurlHttpExchange::ProxyKind::SOCKS;
    options_.proxyHost = std::move(proxy.host);
    options_.proxyPort = proxy.port;
}

std::string HttpReadStream::copyFinalURL() const {
    if (!exchange_) return request_->requestURL();
    return exchange_->finalURL();
}

bool HttpReadStream::setClient(unsigned events, Callback callback) {
    if (!callback) return client_->setClient(events, {});
    return client_->setClient(events, [this, callback = std::move(callback)](StreamEvent e) { callback(*this, e); });
}

void HttpReadStream::scheduleWithRunLoop(RunLoop& loop, const std::string& mode) {
    if (closed_) return;
    client_->schedule(loop, mode);
    if (!driver_) driver_ = CurlMultiDriver::forRunLoop(loop);
    if (std::find(driverModes_.begin(), driverModes_.end(), mode) != driverModes_.end()) return;
    driverModes_.push_back(mode);
    driver_->scheduleInMode(mode);
}

void HttpReadStream::unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) {
    client_->unschedule(loop, mode);
    auto it = std::find(driverModes_.begin(), driverModes_.end(), mode);
    if (it == driverModes_.end()) return;
    driverModes_.erase(it);
    driver_->unscheduleFromMode(mode);
}

bool HttpReadStream::open() {
    if (opened_ || closed_) return false;
    opened_ = true;
    exchange_ = std::make_shared<CurlHttpExchange>(static_cast<CurlHttpExchange::Delegate&>(*this));
    if (!driver_) driver_ = CurlMultiDriver::forRunLoop(RunLoop::current());
    if (auto error =
            exchange_->configure(request_, std::dynamic_pointer_cast<StreamedBody>(bodyStream_), options_, driver_)) {
        openError_ = std::move(error);
        return false;
    }
    if (auto error = exchange_->start(driver_)) {
        openError_ = std::move(error);
        return false;
    }
    openPending_ = true;
    client_->signal();
    return true;
}

long HttpReadStream::read(uint8_t* buffer, size_t length) {
    if (!opened_ || closed_ || openError_) return -1;
    // A read elsewhere than the window's start: the client no longer reads into its window.
    if (window_ != nullptr && buffer != window_) endLending();
    // Nothing yet: wait for bytes, the end or an error, as a platform stream does, by letting
    // libcurl run here.
    while (unread() == 0 && !completed_ && !closed_) {
        if (!driver_ || !driver_->driveFor(kReadWaitSlice)) break;
    }
    if (unread() > 0) {
        size_t count = 0;
        if (windowFilled_ > 0) {
            // Received in place: buffer is the window's start.
            count = std::min(length, windowFilled_);
            windowFilled_ -= count;
        } else {
            count = std::min(length, end_ - begin_);
            std::memcpy(buffer, buffer_.get() + begin_, count);
            begin_ += count;
            if (begin_ == end_) begin_ = end_ = 0;
        }
        if (window_ != nullptr) {
            if (count < windowRoom_) {
                window_ += count;
                windowRoom_ -= count;
            } else {
                window_ = nullptr;
                windowRoom_ = windowFilled_ = 0;
            }
        }
        armed_ = true;
        if (receivePaused_ && unread() < kReceiveLowWater) {
            receivePaused_ = false;
            exchange_->resumeReceiving();
        }
        signalUnlessPerforming();
        return static_cast<long>(count);
    }
    if (completed_ && !error_ && !closed_) {
        zeroRead_ = true;
        signalUnlessPerforming();
        return 0;
    }
    return -1;
}

void HttpReadStream::lendReceiveWindow(uint8_t* window, size_t length) {
    if (closed_) return;
    endLending();
    if (window == nullptr || length == 0) return;
    window_ = window;
    windowRoom_ = length;
    // Bytes that already wait move into the window now (a read would copy them there anyway), so
    // that the next ones can follow them there instead of queueing behind them in the buffer.
    const size_t moved = std::min(length, end_ - begin_);
    if (moved == 0) return;
    std::memcpy(window_, buffer_.get() + begin_, moved);
    windowFilled_ = moved;
    begin_ += moved;
    if (begin_ == end_) begin_ = end_ = 0;
}

void HttpReadStream::endLending() {
    if (windowFilled_ > 0) prepend(window_, windowFilled_);
    window_ = nullptr;
    windowRoom_ = windowFilled_ = 0;
}

void HttpReadStream::signalUnlessPerforming() {
    // Inside perform() the loop there looks at what a read left due; elsewhere the next pass does.
    if (!performing_) client_->signal();
}

bool HttpReadStream::hasBytesAvailable() { return opened_ && !closed_ && (unread() > 0 || completed_); }

StreamStatus HttpReadStream::status() {
    if (closed_) return StreamStatus::Closed;
    if (!opened_) return StreamStatus::NotOpen;
    if (openError_ || error_) return StreamStatus::Error;
    if (completed_ && zeroRead_) return StreamStatus::AtEnd;
    return StreamStatus::Open;
}

std::optional<Error> HttpReadStream::copyError() {
    if (openError_) return openError_;
    return error_;
}

void HttpReadStream::close() {
    if (closed_) return;
    closed_ = true;
    client_->invalidate();
    if (exchange_) {
        exchange_->detach();
        exchange_->stop();
    }
    for (const auto& mode : driverModes_) driver_->unscheduleFromMode(mode);
    driverModes_.clear();
    // The window is the client's memory: nothing more goes there or comes from there.
    window_ = nullptr;
    windowRoom_ = windowFilled_ = 0;
    tSpareBuffer.giveBack(std::move(buffer_), capacity_);
    buffer_.reset();
    capacity_ = begin_ = end_ = 0;
}

void HttpReadStream::perform() {
    if (closed_ || !opened_) return;
    performing_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{performing_};
    if (openPending_) {
        openPending_ = false;
        client_->notify(kStreamEventOpenCompleted);
        if (closed_) return;
    }
    int offered = 0;
    auto bytesDue = [this] { return response_ && armed_ && (unread() > 0 || (completed_ && !error_ && !zeroRead_)); };
    while (bytesDue()) {
        if (offered++ == kEventsPerPass) {
            // Let the loop's other work run; the next pass goes on.
            client_->signal();
            return;
        }
        armed_ = false;
        client_->notify(kStreamEventHasBytesAvailable);
        if (closed_) return;
    }
    const bool ok = completed_ && !error_;
    if (completed_ && error_ && (!response_ || unread() == 0) && !errorDelivered_) {
        errorDelivered_ = true;
        client_->notify(kStreamEventErrorOccurred);
        return;
    }
    if (ok && unread() == 0 && (zeroRead_ || !client_->wants(kStreamEventHasBytesAvailable)) && !endDelivered_) {
        endDelivered_ = true;
        client_->notify(kStreamEventEndEncountered);
    }
}

void HttpReadStream::receive(const char* data, size_t length) {
    if (window_ != nullptr && begin_ == end_ && windowFilled_ < windowRoom_) {
        const size_t inPlace = std::min(length, windowRoom_ - windowFilled_);
        std::memcpy(window_ + windowFilled_, data, inPlace);
        windowFilled_ += inPlace;
        data += inPlace;
        length -= inPlace;
    }
    if (length > 0) append(data, length);
}

void HttpReadStream::prepend(const uint8_t* data, size_t length) {
    const size_t waiting = end_ - begin_;
    if (begin_ >= length) {
        begin_ -= length;
        std::memcpy(buffer_.get() + begin_, data, length);
        return;
    }
    moveToLargerBuffer(std::max(kInitialBufferSize, capacity_), waiting + length, length);
    std::memcpy(buffer_.get(), data, length);
    begin_ = 0;
}

void HttpReadStream::moveToLargerBuffer(size_t from, size_t needed, size_t ahead) {
    size_t grown = from;
    while (grown < needed) grown *= 2;
    const size_t waiting = end_ - begin_;
    auto bigger = tSpareBuffer.take(grown, grown);
    if (waiting > 0) std::memcpy(bigger.get() + ahead, buffer_.get() + begin_, waiting);
    buffer_ = std::move(bigger);
    capacity_ = grown;
    begin_ = ahead;
    end_ = ahead + waiting;
}

void HttpReadStream::append(const char* data, size_t length) {
    if (capacity_ - end_ < length) {
        const size_t waiting = end_ - begin_;
        if (capacity_ - waiting >= length) {
            // Room enough once the unread bytes move to the front.
            std::memmove(buffer_.get(), buffer_.get() + begin_, waiting);
            begin_ = 0;
            end_ = waiting;
        } else {
            moveToLargerBuffer(std::max(kInitialBufferSize, capacity_ * 2), waiting + length, 0);
        }
    }
    std::memcpy(buffer_.get() + end_, data, length);
    end_ += length;
}

void HttpReadStream::exchangeReceivedResponse(const std::shared_ptr<const HttpMessage>& response) {
    response_ = response;
    armed_ = true;
    client_->signal();
}

bool HttpReadStream::exchangeReceivedData(const char* data, size_t length) {
    if (closed_) return true;
    if (unread() >= kReceiveHighWater) {
        receivePaused_ = true;
        return false;
    }
    const bool wasEmpty = unread() == 0;
    receive(data, length);
    // The client hears of bytes when the buffer goes from empty to non-empty; while bytes wait,
    // its reads re-offer the rest.
    if (wasEmpty) {
        armed_ = true;
        client_->signal();
    }
    return true;
}

void HttpReadStream::exchangeEnded(const std::optional<Error>& error) {
    completed_ = true;
    error_ = error;
    armed_ = true;
    client_->signal();
}

}  // namespace platform::cfnetwork
