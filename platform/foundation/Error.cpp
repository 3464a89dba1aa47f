/*
 * Holds a domain, a code and user information, and words the error from them when no localized
 * description is set.
 */
#include "platform/foundation/Error.h"

#include <utility>

namespace platform {

Error::Error(std::string domain, long code, std::map<std::string, std::string> userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::string Error::userInfoValue(const std::string& key) const {
    auto it = userInfo_.find(key);
    return it == userInfo_.end() ? std::string() : it->second;
}

// Without a description key this gives e.g. "The operation couldn't be completed.
// (NSPOSIXErrorDomain error 2.)".
std::string Error::localizedDescription() const {
    auto it = userInfo_.find(kLocalizedDescriptionKey);
    if (it != userInfo_.end()) {
        return it->second;
    }
    return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription() + "\"";
}

// The user information counts too, so two errors with the same domain and code but different paths
// are unequal.
bool Error::operator==(const Error& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && userInfo_ == other.userInfo_;
}

}  // namespace platform
