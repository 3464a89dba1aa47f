#include "vesk/mac/DataSources/MacDatasourcesCrossPlatform.h"

#include <utility>

#include "vesk/mac/DataSources/FileSource.h"

namespace vesk {

MacDatasourcesCrossPlatform::MacDatasourcesCrossPlatform() = default;

MacDatasourcesCrossPlatform::~MacDatasourcesCrossPlatform() = default;

void MacDatasourcesCrossPlatform::addFile(std::shared_ptr<ClientCallbackHandler> /*callbackHandler*/,
                                          const std::string& path) {
    // Made first: a file that cannot be opened leaves the earlier one in place.
    auto source = std::make_shared<FileSource>(path);
    fileSource_ = std::move(source);
}

std::string MacDatasourcesCrossPlatform::getMD5Sum() { return fileSource_ ? fileSource_->getMD5Sum() : std::string(); }

}  // namespace vesk
