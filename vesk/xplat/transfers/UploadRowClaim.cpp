#include "vesk/xplat/transfers/UploadRowClaim.h"

#include <set>

#include "vesk/xplat/core/Mutex.h"

namespace vesk {

namespace {

struct HeldUploadRows {
    Mutex mutex;
    std::set<std::string> keys;
};

HeldUploadRows& heldUploadRows() {
    // Never destroyed: an upload may give its key back while the process exits.
    static HeldUploadRows* held = new HeldUploadRows();
    return *held;
}

}  // namespace

std::unique_ptr<UploadRowClaim> UploadRowClaim::take(const UploadRowKey& key) {
    // A path holds no NUL, so the pair is told apart from every other pair.
    std::string id = key.filePath + std::string(1, '\0') + key.destination;
    HeldUploadRows& held = heldUploadRows();
    MutexGuard guard(held.mutex);
    if (!held.keys.insert(id).second) {
        return nullptr;
    }
    return std::unique_ptr<UploadRowClaim>(new UploadRowClaim(std::move(id)));
}

UploadRowClaim::~UploadRowClaim() {
    HeldUploadRows& held = heldUploadRows();
    MutexGuard guard(held.mutex);
    held.keys.erase(id_);
}

}  // namespace vesk
