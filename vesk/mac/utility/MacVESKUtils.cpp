/*
 * Helpers for the session stack that parse HTTP status lines, read file sizes and modification
 * times, make MD5 digests of files or buffers as hex or base64, percent-encode text and append
 * encoded parameters to URLs. Most of the file turns platform errors into errors of the library's
 * own domain or the HTTP-status domain, and from those into VeskError or VeskHTTPError objects.
 * createError picks the library code, makeError builds the user info with redacted description and
 * reason plus a redacted copy of the original user info, and formatError renders the result as
 * text. Code-to-text tables for CFNetwork, POSIX and OSStatus codes feed getErrorDescription, and
 * case-insensitive helpers search and prune user-info dictionaries.
 */
#include "vesk/mac/utility/MacVESKUtils.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "platform/crypto/Base64.h"
#include "platform/crypto/Md5.h"
#include "platform/foundation/AssertionHandler.h"
#include "platform/foundation/ErrnoTranslation.h"
#include "platform/foundation/ErrorException.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URLRedaction.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHTTPError.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

using platform::URLRedaction;

namespace {

// One mebibyte per read in digestFile; the buffer is allocated anew on each fileMD5 call.
constexpr size_t kFileBlockSize = 1048576;

// Texts the platform looks up in the main bundle; the key is its own default.
std::string localizedString(const char* key) { return key; }

// A missing object prints as the platform prints nil in a format.
constexpr const char* kNil = "(null)";

// Lowercase hex, high nibble first, two characters per byte: byte 0x3A gives "3a", so the 16 bytes
// of a digest always give 32 characters, which is what the reserve is for.
std::string hex(const std::array<uint8_t, 16>& digest) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : digest) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// A 16-byte digest becomes 24 characters in base64 (with padding) or 32 in hex.
std::string digestText(const std::array<uint8_t, 16>& digest, bool base64) {
    return base64 ? platform::crypto::base64Encode(digest.data(), digest.size()) : hex(digest);
}

// Exact-key lookup; an absent key gives nullopt, which callers keep apart from a present empty
// value.
std::optional<std::string> userInfoEntry(const platform::Error& error, const char* key) {
    const auto& info = error.userInfo();
    auto it = info.find(key);
    if (it == info.end()) {
        return std::nullopt;
    }
    return it->second;
}

// An absent entry prints as "(null)" inside reasons; an empty one prints as nothing.
std::string orNil(const std::optional<std::string>& value) { return value ? *value : kNil; }

// Every error this class makes goes through here, so no text of it can carry a URL's query or an
// echoed credential.
platform::Error makeError(const char* domain, long code, const std::optional<std::string>& description,
                          const std::optional<std::string>& reason, const std::optional<std::string>& original) {
    // Only the keys whose values are given are stored, so a later userInfoEntry on a missing
    // description or reason gets nullopt. The original text is stored as passed; originalUserInfo
    // redacts it beforehand.
    std::map<std::string, std::string> info;
    if (description) {
        info[platform::kLocalizedDescriptionKey] = URLRedaction::withoutSecrets(*description);
    }
    if (reason) {
        info[platform::kLocalizedFailureReasonKey] = URLRedaction::withoutSecrets(*reason);
    }
    if (original) {
        info[MacVESKUtils::kOriginalUserInfoKey] = *original;
    }
    return platform::Error(domain, code, std::move(info));
}

// Yields "(domain code) description reason"; for a POSIX error 61 with no failure reason it is
// "(<domain> 61) Connection refused. (null)".
std::string reasonFor(const platform::Error& error) {
    return "(" + error.domain() + " " + std::to_string(error.code()) + ") " + MacVESKUtils::getErrorDescription(error) +
           " " + orNil(userInfoEntry(error, platform::kLocalizedFailureReasonKey));
}

// An empty user info gives nullopt, so makeError stores no original key at all; otherwise each
// value is redacted before the map is flattened by compactDescription.
std::optional<std::string> originalUserInfo(const platform::Error& error) {
    if (error.userInfo().empty()) {
        return std::nullopt;
    }
    MacVESKUtils::UserInfo redacted;
    for (const auto& [key, value] : error.userInfo()) {
        redacted[key] = URLRedaction::withoutSecrets(value);
    }
    return MacVESKUtils::compactDescription(redacted);
}

// __cxa_demangle returns a malloc'd buffer, freed here by std::free through the unique_ptr; when
// status is nonzero or the result is null, the mangled name is used instead.
std::string demangledTypeName(const std::exception& exception) {
    const char* mangled = typeid(exception).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

// Reads a whole file through `fd` into the digest; false on a read error.
bool digestFile(int fd, platform::crypto::Md5& digest) {
    // Reads until end of file: a read interrupted by a signal (EINTR) is retried, any other read
    // failure gives false, and zero bytes read means the whole file has been digested.
    std::vector<unsigned char> block(kFileBlockSize);
    for (;;) {
        ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (got == 0) {
            return true;
        }
        digest.update(block.data(), static_cast<size_t>(got));
    }
}

// Deleter for the heap-held descriptor, so fileMD5 closes it and frees the int on each of its
// return paths.
struct FdCloser {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};

}  // namespace

// --- Status lines, time, files ---

std::optional<std::string> MacVESKUtils::extractReasonPhraseFromStatusLine(const std::string& statusLine) {
    // Splits on every single space, so two spaces in a row make an empty part. parts[0] is the
    // version, parts[1] the code, and everything after is joined back with single spaces:
    // "HTTP/1.1 404 Not Found" gives "Not Found", while "HTTP/1.1 200" has only two parts and
    // gives nullopt with a warning. "HTTP/1.1 200 " has an empty third part and yields an empty
    // phrase.
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t blank = statusLine.find(' ', from);
        parts.push_back(statusLine.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
        if (blank == std::string::npos) {
            break;
        }
        from = blank + 1;
    }
    if (parts.size() < 3) {
        VESK_LOG_WARN("Invalid status line %s", statusLine.c_str());
        return std::nullopt;
    }
    std::string phrase = parts[2];
    for (size_t i = 3; i < parts.size(); ++i) {
        phrase += " ";
        phrase += parts[i];
    }
    return phrase;
}

std::string MacVESKUtils::getTimeGMT() { return vesk::VESKUtils::getTimeGMT(); }

// Any stat failure returns 0, which callers cannot tell apart from an empty file.
uint64_t MacVESKUtils::getFileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(info.st_size);
}

// On failure the outputs are left as they were and the errno is turned into a file error, then
// into a VeskError; on success it returns null.
std::shared_ptr<vesk::VeskError> MacVESKUtils::getModificationDate(double& modificationDate, uint64_t& contentLength,
                                                                   const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return createVeskError(platform::FileManager::errorForErrno(errno, path, false));
    }
    contentLength = static_cast<uint64_t>(info.st_size);
    // Whole seconds plus nanoseconds as a fraction: tv_sec 100 with tv_nsec 500000000 gives 100.5.
    modificationDate = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    return nullptr;
}

// --- Digests and encodings ---

std::string MacVESKUtils::fileMD5(const std::string& path, bool base64Encoding) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec. Any open failure,
    // whatever the errno, returns an empty string.
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        VESK_LOG_WARN("MacVESKUtils:fileMD5 - file %s does not exist", path.c_str());
        return "";
    }
    // The descriptor is handed to FdCloser at once so both later returns close it; raw is still
    // used for the reads.
    std::unique_ptr<const int, FdCloser> fd(new int(raw));
    platform::crypto::Md5 digest;
    // A digest of part of a file would be taken for the file's checksum, so a read error gives
    // none at all.
    if (!digestFile(raw, digest)) {
        VESK_LOG_WARN("MacVESKUtils:fileMD5 - file %s could not be read", path.c_str());
        return "";
    }
    // finish yields the 16-byte digest that digestText renders.
    return digestText(digest.finish(), base64Encoding);
}

// One-shot digest of a buffer, with no file I/O and no failure path.
std::string MacVESKUtils::dataMD5(const void* data, size_t length, bool base64Encode) {
    return digestText(platform::crypto::md5(data, length), base64Encode);
}

std::string MacVESKUtils::dataMD5(const std::string& data, bool base64Encode) {
    return dataMD5(data.data(), data.size(), base64Encode);
}

std::string MacVESKUtils::base64forData(const void* data, size_t length) {
    return platform::crypto::base64Encode(data, length);
}

std::string MacVESKUtils::base64forData(const std::string& data) { return base64forData(data.data(), data.size()); }

// Keeps only the RFC 3986 unreserved characters and escapes every other byte as uppercase %XX,
// non-ASCII UTF-8 bytes one by one: "a b/é" gives "a%20b%2F%C3%A9".
std::string MacVESKUtils::urlEncode(const std::string& text) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xF]);
        }
    }
    return out;
}

// The parameters are appended as given, with no encoding here; empty parameters leave the URL
// untouched.
std::string MacVESKUtils::addURLEncodedParameters(const std::string& parameters, const std::string& url) {
    if (parameters.empty()) {
        return url;
    }
    // The query ends where a fragment begins: parameters after it would be part of the fragment,
    // which is never sent.
    const size_t fragment = std::min(url.find('#'), url.size());
    const bool hasQuery = url.find('?') < fragment;
    std::string out = url.substr(0, fragment);
    out += hasQuery ? "&" : "?";
    out += parameters;
    out.append(url, fragment, std::string::npos);
    return out;
}

// --- Errors ---

std::string MacVESKUtils::getErrorDescription(const platform::Error& error) {
    // Domains are compared without regard to case; each of the three known domains gets its table
    // text, and any other domain gets the error's own description with secrets removed.
    if (boost::algorithm::iequals(error.domain(), platform::kCFNetworkErrorDomain)) {
        return formatCFNetworkErrorCode(error.code());
    }
    if (boost::algorithm::iequals(error.domain(), platform::kPOSIXErrorDomain)) {
        return formatPosixErrorCode(error.code());
    }
    if (boost::algorithm::iequals(error.domain(), platform::kOSStatusErrorDomain)) {
        return formatOSErrorCode(error.code());
    }
    return URLRedaction::withoutSecrets(error.localizedDescription());
}

// An error already in the library domain is returned unchanged, so converting twice does not nest
// reasons.
platform::Error MacVESKUtils::createError(const platform::Error& error) {
    if (boost::algorithm::iequals(error.domain(), kLibraryErrorDomain)) {
        return error;
    }
    vesk_error code = VESK_ERROR_PLATFORM_BASE;
    // The order of the tests matters: the untrusted-root case (-9812, OSStatus domain, compared
    // exactly) comes first, then network errors, then body-needed-again. A negative code that
    // matches none of these stays VESK_ERROR_PLATFORM_BASE.
    if (error.code() == -9812 && error.domain() == platform::kOSStatusErrorDomain) {
        code = VESK_ERROR_UNTRUSTED_SERVER_CERTIFICATE;
    } else if (isNetworkError(error)) {
        code = VESK_ERROR_NETWORK;
    } else if (isBodyNeededAgainError(error)) {
        // The session stack reports the same failure as an operation error: both stacks agree.
        code = VESK_ERROR_OPERATION_ERROR;
    } else if (error.code() >= 0) {
        // A platform code too large for the engine's 32-bit codes saturates rather than wrapping
        // into the engine's own range.
        const long limit = INT32_MAX - VESK_ERROR_PLATFORM_BASE;
        // A code of 5 becomes PLATFORM_BASE + 5; any code above the limit becomes PLATFORM_BASE +
        // limit, which is exactly INT32_MAX.
        code = VESK_ERROR_PLATFORM_BASE + static_cast<vesk_error>(error.code() > limit ? limit : error.code());
    }
    // The description is the engine's text for the code; the reason carries the platform domain,
    // code and texts, and the original user info is kept redacted.
    return makeError(kLibraryErrorDomain, code, std::string(vesk::vesk_errorAsString(code)), reasonFor(error),
                     originalUserInfo(error));
}

// An error already in the HTTP-status domain passes through; otherwise the platform code itself is
// taken as the HTTP status.
platform::Error MacVESKUtils::createNSErrorForHTTPError(const platform::Error& error) {
    if (error.domain() == kHttpStatusErrorDomain) {
        return error;
    }
    const auto status = static_cast<vesk_http_status>(error.code());
    return makeError(kHttpStatusErrorDomain, status, std::string(vesk::VeskHttpUtils::vesk_http_statusAsString(status)),
                     reasonFor(error), originalUserInfo(error));
}

platform::Error MacVESKUtils::createErrorWithException(const std::string& name, const std::string& reason) {
    return createError(VESK_ERROR_OPERATION_ERROR, name + " " + reason);
}

platform::Error MacVESKUtils::createErrorWithException(const std::exception& exception) {
    return createErrorWithException(demangledTypeName(exception), exception.what());
}

// Rethrows the exception currently being handled, so it may only be called from inside a catch
// block; with no active exception, throw; calls std::terminate. Only the two platform exception
// types give a text; any other exception gives nullopt.
std::optional<std::string> MacVESKUtils::describeHandledException() {
    try {
        throw;
    } catch (const platform::ErrorException& exception) {
        return exception.error().description();
    } catch (const platform::InternalInconsistencyException& exception) {
        return std::string(exception.what());
    } catch (...) {
        return std::nullopt;
    }
}

platform::Error MacVESKUtils::createError(vesk_error code, const std::string& reason) {
    return makeError(kLibraryErrorDomain, code, std::string(vesk::vesk_errorAsString(code)), reason, std::nullopt);
}

// Throws the library-domain error wrapped in ErrorException; nothing is returned.
void MacVESKUtils::raiseError(vesk_error code, const std::string& reason) {
    throw platform::ErrorException(createError(code, reason));
}

bool MacVESKUtils::isHttpError(const platform::Error& error) { return error.domain() == kHttpStatusErrorDomain; }

platform::Error MacVESKUtils::createHTTPError(vesk_http_status status, const std::string& reason) {
    return makeError(kHttpStatusErrorDomain, status, std::string(vesk::VeskHttpUtils::vesk_http_statusAsString(status)),
                     reason, std::nullopt);
}

// The reason is redacted before it is stored in the HTTP error.
std::shared_ptr<vesk::VeskHTTPError> MacVESKUtils::createHTTPErrorPtr(vesk_http_status status,
                                                                      const std::string& reason) {
    return vesk::VeskHTTPError::MakeShared(status, URLRedaction::withoutSecrets(reason));
}

// The error's code is taken as the HTTP status, and its failure reason (empty when absent) becomes
// the message, redacted.
std::shared_ptr<vesk::VeskHTTPError> MacVESKUtils::createHTTPErrorPtrFromNSError(const platform::Error& error) {
    auto result = vesk::VeskHTTPError::MakeShared(
        static_cast<vesk_http_status>(error.code()),
        URLRedaction::withoutSecrets(userInfoEntry(error, platform::kLocalizedFailureReasonKey).value_or("")));
    // The body goes to the client's retry callback and into error texts: a store's answer may
    // echo the request's credentials.
    result->setResponseBody(vesk::VESKUtils::withoutCredentials(userInfoEntry(error, kResponseBodyKey).value_or("")));
    return result;
}

// Keeps the converted code and description but appends extraReason to the reason, which gives
// "(null) extra" when there was none; the original user info is not carried over.
platform::Error MacVESKUtils::createError(const platform::Error& error, const std::string& extraReason) {
    const platform::Error converted = createError(error);
    return makeError(kLibraryErrorDomain, converted.code(),
                     userInfoEntry(converted, platform::kLocalizedDescriptionKey),
                     orNil(userInfoEntry(converted, platform::kLocalizedFailureReasonKey)) + " " + extraReason,
                     std::nullopt);
}

// Renders "description. reason." and appends the original user info in parentheses when the error
// as passed carries it. Absent texts fall back to "No Description" and "Reason Unknown".
std::string MacVESKUtils::formatError(const platform::Error& error) {
    const platform::Error converted = createError(error);
    const std::string description = URLRedaction::withoutSecrets(
        userInfoEntry(converted, platform::kLocalizedDescriptionKey).value_or(localizedString("No Description")));
    const std::string reason = URLRedaction::withoutSecrets(
        userInfoEntry(converted, platform::kLocalizedFailureReasonKey).value_or(localizedString("Reason Unknown")));
    const auto original = userInfoEntry(error, kOriginalUserInfoKey);
    if (original) {
        return description + ". " + reason + ". (" + URLRedaction::withoutSecrets(*original) + ")";
    }
    return description + ". " + reason + ".";
}

std::shared_ptr<vesk::VeskError> MacVESKUtils::createVeskError(vesk_error code, const std::string& reason) {
    return vesk::VeskError::MakeShared(code, URLRedaction::withoutSecrets(reason));
}

// Converting first makes the VeskError's code a library code; formatError converts again, but a
// library-domain error passes through unchanged.
std::shared_ptr<vesk::VeskError> MacVESKUtils::createVeskError(const platform::Error& error) {
    const platform::Error converted = createError(error);
    return vesk::VeskError::MakeShared(static_cast<vesk_error>(converted.code()), formatError(converted));
}

std::shared_ptr<vesk::VeskError> MacVESKUtils::createVeskError(const platform::Error& error,
                                                               const std::string& extraReason) {
    const platform::Error converted = createError(error, extraReason);
    return vesk::VeskError::MakeShared(static_cast<vesk_error>(converted.code()), formatError(converted));
}

std::shared_ptr<vesk::VeskError> MacVESKUtils::createVeskErrorWithException(const std::string& name,
                                                                            const std::string& reason) {
    const platform::Error converted = createErrorWithException(name, reason);
    return vesk::VeskError::MakeShared(static_cast<vesk_error>(converted.code()), formatError(converted));
}

std::shared_ptr<vesk::VeskError> MacVESKUtils::createVeskErrorWithException(const std::exception& exception) {
    return createVeskErrorWithException(demangledTypeName(exception), exception.what());
}

// --- Dictionaries ---

std::optional<std::string> MacVESKUtils::stringForKeyIgnoreCase(const UserInfo& dictionary, const std::string& key) {
    // Returns the first key that matches without regard to case, in the dictionary's iteration
    // order; when keys differ only in case, that order decides which value is returned.
    for (const auto& [k, v] : dictionary) {
        if (boost::algorithm::iequals(k, key)) {
            return v;
        }
    }
    return std::nullopt;
}

// Removes every key that matches without regard to case; erase returns the next iterator, so the
// loop does not step past an element.
void MacVESKUtils::removeObjectsForKeyIgnoreCase(UserInfo& dictionary, const std::string& key) {
    for (auto it = dictionary.begin(); it != dictionary.end();) {
        if (boost::algorithm::iequals(it->first, key)) {
            it = dictionary.erase(it);
        } else {
            ++it;
        }
    }
}

// Flattens to "{a=1,b=2}" by writing a trailing comma after each pair and then overwriting the
// last one with '}'. The empty case returns early because otherwise back() would overwrite the
// opening brace.
std::string MacVESKUtils::compactDescription(const UserInfo& dictionary) {
    if (dictionary.empty()) {
        return "{}";
    }
    std::string out = "{";
    for (const auto& [key, value] : dictionary) {
        out += key;
        out += "=";
        out += value;
        out += ",";
    }
    out.back() = '}';
    return out;
}

std::string MacVESKUtils::urlWithoutQuery(const std::string& url) { return URLRedaction::urlWithoutQuery(url); }

std::string MacVESKUtils::withoutSecrets(const std::string& text) { return URLRedaction::withoutSecrets(text); }

// --- Code texts ---

namespace {

// One entry of a code-to-text table; codes are unique only within their own domain's table.
struct CodeText {
    int64_t code;
    const char* text;
};

// A linear scan that returns the first matching entry, or the given unmapped text when no entry
// matches.
std::string lookUp(const CodeText* table, size_t count, int64_t code, const char* unmapped) {
    for (size_t i = 0; i < count; ++i) {
        if (table[i].code == code) {
            return table[i].text;
        }
    }
    return unmapped;
}

// Texts for CFNetwork-domain codes, which getErrorDescription uses when the domain matches without
// regard to case.
constexpr CodeText kCFNetworkTexts[] = {
    {-1005, "Network Connection Lost."},
    {kCFNetworkBodyNeededAgain, "The request body stream was needed again and could not be read again."},
    {1, "Host Not Found."},
    {2, "Host Unknown."},
    {300, "HTTP Unsupported Authentication Type."},
    {301, "HTTP Bad Credentials."},
    {302, "HTTP Connection Lost."},
    {303, "HTTP Parse Failure."},
    {304, "HTTP Redirection Loop Detected."},
    {305, "HTTP Bad URL."},
    {306, "HTTP Proxy Connection Failure."},
    {307, "HTTP Bad Proxy Credentials."},
    {308, "HTTP PAC File Error."},
    {309, "HTTP PAC File Auth."},
    {310, "HTTPS Proxy Connection Failure."},
    {311, "HTTPS Proxy Failure - Unexpected response to CONNECT Method."},
};

// Texts for POSIX-domain codes; isNetworkError's POSIX codes are among these.
constexpr CodeText kPosixTexts[] = {
    {1, "Operation not permitted."},
    {2, "No such file or directory."},
    {4, "Interrupted system call."},
    {5, "Input/output error."},
    {9, "Bad file descriptor."},
    {13, "Permission denied."},
    {16, "Device / Resource busy."},
    {17, "File exists."},
    {19, "Operation not supported by device."},
    {20, "Not a directory."},
    {21, "Is a directory."},
    {22, "Invalid argument."},
    {23, "Too many open files in system."},
    {24, "Too many open files."},
    {25, "Inappropriate ioctl for device."},
    {26, "Text file busy."},
    {27, "File too large."},
    {28, "No space left on device."},
    {29, "Illegal seek."},
    {30, "Read-only file system."},
    {31, "Too many links."},
    {32, "Broken pipe."},
    {38, "Socket operation on non-socket."},
    {39, "Destination address required."},
    {40, "Message too long."},
    {41, "Protocol wrong type for socket."},
    {42, "Protocol not available."},
    {43, "Protocol not supported."},
    {44, "Socket type not supported."},
    {45, "Operation not supported."},
    {46, "Protocol family not supported."},
    {47, "Address family not supported by protocol family."},
    {48, "Address already in use."},
    {49, "Can't assign requested address."},
    {50, "Network is down."},
    {51, "Network is unreachable."},
    {52, "Network dropped connection on reset."},
    {53, "Software caused connection abort."},
    {54, "Connection reset by peer."},
    {55, "No buffer space available."},
    {56, "Socket is already connected."},
    {57, "Socket is not connected."},
    {58, "Can't send after socket shutdown."},
    {59, "Too many references: can't splice."},
    {60, "Operation timed out."},
    {61, "Connection refused."},
    {62, "Too many levels of symbolic links."},
    {63, "File name too long."},
    {64, "Host is down."},
    {65, "No route to host."},
    {66, "Directory not empty."},
    {69, "Disc quota exceeded."},
    {102, "Operation not supported on socket."},
};

// Texts for OSStatus-domain codes; createError's untrusted-certificate case is the -9812 entry.
constexpr CodeText kOSTexts[] = {
    {-9800, "SSL protocol error."},
    {-9801, "SSL Cipher Suite negotiation failure."},
    {-9802, "SSL Fatal alert."},
    {-9803, "SSL I/O would block (not fatal)."},
    {-9804, "SSL attempt to restore an unknown session."},
    {-9805, "SSL connection closed gracefully."},
    {-9806, "SSL connection closed via error."},
    {-9807, "SSL invalid certificate chain."},
    {-9808, "SSL bad certificate format."},
    {-9809, "SSL underlying cryptographic error."},
    {-9810, "SSL Internal error."},
    {-9811, "SSL module attach failure."},
    {-9812, "SSL valid cert chain, untrusted root."},
    {-9813, "SSL cert chain not verified by root."},
    {-9814, "SSL chain had an expired cert."},
    {-9815, "SSL chain had a cert not yet valid."},
    {-9816, "SSL server closed session with no notification."},
    {-9817, "SSL insufficient buffer provided."},
    {-9818, "SSL bad SSLCipherSuite."},
    {-9819, "SSL unexpected message received."},
    {-9820, "SSL bad MAC."},
    {-9821, "SSL decryption failed."},
    {-9822, "SSL record overflow."},
    {-9823, "SSL decompression failure."},
    {-9824, "SSL handshake failure."},
    {-9825, "SSL bad certificate."},
    {-9826, "SSL bad unsupported cert format."},
    {-9827, "SSL certificate revoked."},
    {-9828, "SSL certificate expired."},
    {-9829, "SSL unknown certificate."},
    {-9830, "SSL illegal parameter."},
    {-9831, "SSL unknown Cert Authority."},
    {-9832, "SSL access denied."},
    {-9833, "SSL decoding error."},
    {-9834, "SSL decryption error."},
    {-9835, "SSL export restriction."},
    {-9836, "SSL bad protocol version."},
    {-9837, "SSL insufficient security."},
    {-9838, "SSL internal error."},
    {-9839, "SSL user canceled."},
    {-9840, "SSL no renegotiation allowed."},
    {-9841, "SSL peer cert is valid, or was ignored if verification disabled."},
    {-9842, "SSL server has requested a client cert."},
    {-9843, "SSL peer host name mismatch."},
    {-9844, "SSL peer dropped connection before responding."},
    {-9845, "SSL decryption failure."},
    {-9846, "SSL bad MAC."},
    {-9847, "SSL record overflow."},
    {-9848, "SSL configuration error."},
};

// Deduces the entry count from the array type, so callers cannot pass a wrong count.
template <size_t N>
std::string lookUp(const CodeText (&table)[N], int64_t code, const char* unmapped) {
    return lookUp(table, N, code, unmapped);
}

}  // namespace

// Each formatter has its own fallback text naming the domain when a code is not in its table.
std::string formatCFNetworkErrorCode(int64_t code) {
    return lookUp(kCFNetworkTexts, code, "Unmapped CFNetwork Error Code.");
}

std::string formatPosixErrorCode(int64_t code) { return lookUp(kPosixTexts, code, "Unmapped POSIX Error Code."); }

std::string formatOSErrorCode(int64_t code) { return lookUp(kOSTexts, code, "Unmapped OS Error Code."); }

// Compares the domain without regard to case and the code exactly against the named CFNetwork
// constant.
bool isBodyNeededAgainError(const platform::Error& error) {
    return boost::algorithm::iequals(error.domain(), platform::kCFNetworkErrorDomain) &&
           error.code() == kCFNetworkBodyNeededAgain;
}

// In the CFNetwork domain, only connection lost (-1005) and code 2 with an address-lookup failure
// value of "2" or "8" count. The POSIX domain is compared exactly; its codes are, by the table,
// broken pipe, connection reset, not connected, connection refused and no route to host.
bool isNetworkError(const platform::Error& error) {
    if (boost::algorithm::iequals(error.domain(), platform::kCFNetworkErrorDomain)) {
        if (error.code() == -1005) {
            return true;
        }
        if (error.code() == 2) {
            const std::string failure = error.userInfoValue(platform::kCFGetAddrInfoFailureKey);
            return failure == "2" || failure == "8";
        }
        return false;
    }
    if (error.domain() == platform::kPOSIXErrorDomain) {
        const long code = error.code();
        return code == 32 || code == 54 || code == 57 || code == 61 || code == 65;
    }
    return false;
}
