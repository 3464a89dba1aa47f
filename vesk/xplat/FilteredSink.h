#pragma once

#include <memory>

#include "vesk/xplat/DataFilter.h"
#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/SinkDataHandler.h"

namespace vesk {

// A sink that passes every block through a filter before the nested sink sees it (a gzip-encoded
// response body is inflated on its way to the real sink).
//
// A body the filter cannot take is the request's error, not a short body taken for a whole one:
// the first block the filter rejects, and a body that ends while the filter still waits for the
// rest of its data, raise platform::ErrorException with VESK_ERROR_OPERATION_ERROR (once; later
// blocks are dropped). The nested sink keeps what the filter passed on before.
class FilteredSink : public DataSink {
public:
    FilteredSink(std::unique_ptr<DataSink> sink, std::unique_ptr<DataFilter> filter);

    void haveFinished() override;
    void putData(const void* data, uint64_t length) override;
    void getData(std::string& body) const override;
    void resetRange() override;

private:
    [[noreturn]] void reportFailure(const char* reason);

    std::unique_ptr<DataSink> sink_;
    std::unique_ptr<DataFilter> filter_;
    SinkDataHandler handler_;
    bool failed_ = false;
};

}  // namespace vesk
