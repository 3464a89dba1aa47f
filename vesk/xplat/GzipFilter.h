#pragma once

#include <memory>

#include "vesk/xplat/DataFilter.h"
#include "vesk/xplat/ZipStreamHandler.h"

namespace vesk {

// A filter over one zlib stream handler. Once the handler has failed, every later write and
// flush fails too.
class GzipFilter : public DataFilter {
public:
    bool write(const_buffer& input, FilteredDataHandler& handler) override;
    bool flush(FilteredDataHandler& handler) override;
    // Complete when nothing was written or the last compressed member has ended.
    bool isComplete() const override;

protected:
    explicit GzipFilter(std::unique_ptr<ZipStreamHandler> streamHandler);

private:
    std::unique_ptr<ZipStreamHandler> streamHandler_;
};

}  // namespace vesk
