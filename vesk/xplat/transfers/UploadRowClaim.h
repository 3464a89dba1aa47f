#pragma once

#include <memory>
#include <string>

#include "vesk/xplat/seams/UploadCacheData.h"

namespace vesk {

// One upload's hold on the resume rows of its file and destination, within this process. The rows
// serve a single upload at a time: a second upload of the same file to the same destination that
// resumed from them, wrote them or removed them would mix its parts with the first one's or take
// the rows the first one still needs, so it goes on without rows instead.
//
// Threads: take and the destructor may run on any thread at once; a process-wide mutex guards the
// set of held keys. It is a leaf lock, and nothing is called out while it is held.
// Lifetime: the hold lasts as long as the object; the destructor gives the key back.
class UploadRowClaim {
public:
    // The hold on `key`'s rows; null when another upload of this process holds them.
    static std::unique_ptr<UploadRowClaim> take(const UploadRowKey& key);
    ~UploadRowClaim();
    UploadRowClaim(const UploadRowClaim&) = delete;
    UploadRowClaim& operator=(const UploadRowClaim&) = delete;

private:
    explicit UploadRowClaim(std::string id) : id_(std::move(id)) {}

    const std::string id_;
};

}  // namespace vesk
