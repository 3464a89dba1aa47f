/*
 * Builds each kind of request body source by passing the arguments straight to the concrete
 * constructor, one new, exclusively owned source per call. The factory keeps no state, so calls
 * may come in any order.
 */
#include "vesk/xplat/DataSourceFactory.h"

#include <utility>

#include "vesk/mac/DataSources/ByteRangeFileSource.h"
#include "vesk/mac/DataSources/FileSource.h"
#include "vesk/xplat/FormEncodedParametersSource.h"
#include "vesk/xplat/MemorySource.h"
#include "vesk/xplat/NullSource.h"

namespace vesk {

std::unique_ptr<DataSource> DataSourceFactory::NewNullSource() { return std::make_unique<NullSource>(); }

std::unique_ptr<DataSource> DataSourceFactory::NewByteRangeFileSource(VeskRange transferRange, const std::string& path,
                                                                      VeskRange requestRange) {
    // Both ranges have the same type, so swapping transferRange and requestRange still compiles;
    // the order must match the constructor's.
    return std::make_unique<ByteRangeFileSource>(transferRange, path, requestRange);
}

std::unique_ptr<DataSource> DataSourceFactory::NewFileSource(const std::string& path) {
    return std::make_unique<FileSource>(path);
}

std::unique_ptr<DataSource> DataSourceFactory::NewFormEncodedParametersSource(const std::string& parameters) {
    return std::make_unique<FormEncodedParametersSource>(parameters);
}

std::unique_ptr<DataSource> DataSourceFactory::NewMemorySource(std::shared_ptr<ClientCallbackHandler> callbackHandler) {
    return std::make_unique<MemorySource>(std::move(callbackHandler));
}

}  // namespace vesk
