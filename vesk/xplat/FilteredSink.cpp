/*
 * Sends each response block through the filter, whose output reaches the nested sink by way of
 * handler_. On finish it flushes the filter and checks that the stream is complete before
 * finishing the nested sink. failed_ is set before raising, so after the first decoding error
 * later blocks and the checks are skipped.
 */
#include "vesk/xplat/FilteredSink.h"

#include <utility>

#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

FilteredSink::FilteredSink(std::unique_ptr<DataSink> sink, std::unique_ptr<DataFilter> filter)
    : sink_(std::move(sink)), filter_(std::move(filter)), handler_(*sink_) {
    VESK_ASSERT(dynamic_cast<FilteredSink*>(sink_.get()) == nullptr && "Filtering a FilteredSink - was that expected?");
}

void FilteredSink::reportFailure(const char* reason) {
    // Set before raising, since raiseError does not return here (reportFailure is noreturn).
    failed_ = true;
    MacVESKUtils::raiseError(VESK_ERROR_OPERATION_ERROR, reason);
}

void FilteredSink::putData(const void* data, uint64_t length) {
    if (failed_) {
        return;
    }
    const_buffer input(data, data == nullptr ? 0 : length);
    if (!filter_->write(input, handler_)) {
        reportFailure("The response body could not be decoded");
    }
}

void FilteredSink::haveFinished() {
    // If either check raises, the nested sink's haveFinished is not reached; after an earlier
    // failure, only the nested finish runs.
    if (!failed_) {
        bool flushed = filter_->flush(handler_);
        if (!flushed) {
            reportFailure("The response body could not be decoded");
        }
        if (!filter_->isComplete()) {
            reportFailure("The response body ended before its encoded data was complete");
        }
    }
    sink_->haveFinished();
}

void FilteredSink::getData(std::string& body) const { sink_->getData(body); }

void FilteredSink::resetRange() { sink_->resetRange(); }

}  // namespace vesk
