#pragma once

#include <memory>
#include <string>

#include "vesk/mac/DataSources/DatasourcesCrossPlatform.h"

namespace vesk {

class FileSource;

// The file's digest through a file source of it. Threads and lifetime as DatasourcesCrossPlatform.
class MacDatasourcesCrossPlatform : public DatasourcesCrossPlatform {
public:
    MacDatasourcesCrossPlatform();
    ~MacDatasourcesCrossPlatform() override;

    // The callback handler is not used.
    void addFile(std::shared_ptr<ClientCallbackHandler> callbackHandler, const std::string& path) override;
    std::string getMD5Sum() override;

private:
    std::shared_ptr<FileSource> fileSource_;
};

}  // namespace vesk
