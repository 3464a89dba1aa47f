#pragma once

#include <map>
#include <string>

namespace platform {

// Error domains, spelled as the platform spells them: code that converts errors for clients
// compares these texts.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kCFNetworkErrorDomain = "kCFErrorDomainCFNetwork";
inline constexpr const char* kCFStreamErrorDomainNetDB = "kCFStreamErrorDomainNetDB";
inline constexpr const char* kCFStreamErrorDomainSSL = "kCFStreamErrorDomainSSL";

// User-info keys the platform code reads back.
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr const char* kLocalizedFailureReasonKey = "NSLocalizedFailureReason";
inline constexpr const char* kFilePathErrorKey = "NSFilePath";
inline constexpr const char* kURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

// A platform error: a domain, a code within it and user information. A value type; copies are
// independent. The description is the localized description when one is set, otherwise a text
// made of the domain and the code, the way the platform words it.
class Error {
public:
    Error() = default;
    Error(std::string domain, long code, std::map<std::string, std::string> userInfo = {});

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const std::map<std::string, std::string>& userInfo() const { return userInfo_; }

    // The user-info value for `key`, or an empty text.
    std::string userInfoValue(const std::string& key) const;
    std::string localizedDescription() const;
    // "Error Domain=<domain> Code=<code> "<description>"", as the platform prints an error.
    std::string description() const;

    bool operator==(const Error& other) const;

private:
    std::string domain_;
    long code_ = 0;
    std::map<std::string, std::string> userInfo_;
};

}  // namespace platform
