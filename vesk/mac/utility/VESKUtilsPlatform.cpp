// The half of VESKUtils that reaches the operating system, through the platform utilities:
// files, digests of files and texts, encodings, the system's crypto library, and the wrappers that
// know the platform's exceptions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/crypto/Hmac.h"
#include "platform/crypto/Sha256.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/ErrorException.h"
#include "vesk/apple/PlatformFileOStream.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskError.h"

namespace vesk {

namespace {

template <typename Result>
Result runWrapped(const char* logPrefix, Result fallback, const std::function<Result()>& function) {
    try {
        return function();
    } catch (const platform::ErrorException& e) {
        VESK_LOG_ERROR("%s caught exception: %s", logPrefix, e.error().description().c_str());
    } catch (...) {
    }
    return fallback;
}

}  // namespace

// --- Wrappers ---
// Linux has no autorelease pools: the platform stand-ins release their objects by RAII, so the
// wrappers have no pool to push or pop.

std::shared_ptr<VeskEngine> VESKUtils::exceptionSafeWrapperVeskInstance(
    std::shared_ptr<VeskEngine> fallback, const std::function<std::shared_ptr<VeskEngine>()>& function) {
    return runWrapped<std::shared_ptr<VeskEngine>>("exceptionSafeWrapper", std::move(fallback), function);
}

vesk_error VESKUtils::exceptionSafeWrapperVeskErrror(vesk_error fallback, const std::function<vesk_error()>& function) {
    return runWrapped<vesk_error>("exceptionSafeWrapper", fallback, function);
}

const char* VESKUtils::exceptionSafeWrapperVeskString(const char* fallback,
                                                      const std::function<const char*()>& function) {
    return runWrapped<const char*>("exceptionSafeWrapper", fallback, function);
}

void VESKUtils::exceptionSafeWrapperVoid(const std::function<void()>& function) {
    try {
        function();
    } catch (const platform::ErrorException& e) {
        VESK_LOG_ERROR("exceptionSafeWrapperVoid caught exception: %s", e.error().description().c_str());
    } catch (...) {
    }
}

std::vector<uint8_t> VESKUtils::hmac256_pfimpl(Bytes key, Bytes message, bool useKey) {
    const std::array<uint8_t, 32> digest =
        useKey ? platform::crypto::hmacSha256(key.data(), key.size(), message.data(), message.size())
               : platform::crypto::sha256(message.data(), message.size());
    return std::vector<uint8_t>(digest.begin(), digest.end());
}

std::string VESKUtils::fileMD5(const std::string& path, bool base64) { return MacVESKUtils::fileMD5(path, base64); }

std::string VESKUtils::stringMD5(const std::string& text, bool base64) { return MacVESKUtils::dataMD5(text, base64); }

std::string VESKUtils::base64EncodeString(const std::string& text) { return MacVESKUtils::base64forData(text); }

std::string VESKUtils::uriEncode(const std::string& text) { return MacVESKUtils::urlEncode(text); }

bool VESKUtils::fileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

namespace {

// The code and short text of a platform failure, for the callers that speak codes.
vesk_error failureOf(const platform::ErrorException& e, std::string& errorText) {
    const std::shared_ptr<VeskError> error = MacVESKUtils::createVeskError(e.error());
    errorText = error->getShortFormattedString();
    return error->getCode();
}

}  // namespace

vesk_error VESKUtils::openOutputFile(const std::string& path, bool keepContent, std::string& errorText,
                                     std::shared_ptr<PlatformFileOStream>& opened) {
    std::shared_ptr<VeskError> error;
    opened = PlatformFileOStream::fromPath(
        path, keepContent ? PlatformFileOStream::kWriteModeKeep : PlatformFileOStream::kWriteModeTruncate, &error,
        PlatformFileOStream::Accept::RegularFilesOnly, PlatformFileOStream::Access::ReadWrite);
    if (opened != nullptr) {
        return VESK_ERROR_NONE;
    }
    if (error == nullptr) {
        error = MacVESKUtils::createVeskError(VESK_ERROR_INVALID_OUTPUT_FILE, "Could not create file");
    }
    errorText = error->getShortFormattedString();
    return error->getCode();
}

vesk_error VESKUtils::createOutputFile(const std::string& path, std::string& errorText, FileIdentity* made) {
    std::shared_ptr<PlatformFileOStream> stream;
    const vesk_error opened = openOutputFile(path, false, errorText, stream);
    if (opened != VESK_ERROR_NONE) {
        return opened;
    }
    FileIdentity identity;
    const bool identified = stream->fileIdentity(identity.device, identity.inode);
    try {
        stream->close();
    } catch (const platform::ErrorException& e) {
        return failureOf(e, errorText);
    }
    if (made != nullptr && identified) {
        *made = identity;
    }
    return VESK_ERROR_NONE;
}

vesk_error VESKUtils::synchroniseOutputFile(PlatformFileOStream& file, std::string& errorText) {
    try {
        file.synchronise();
        return VESK_ERROR_NONE;
    } catch (const platform::ErrorException& e) {
        return failureOf(e, errorText);
    }
}

vesk_error VESKUtils::cutOutputFile(PlatformFileOStream& file, uint64_t length, std::string& errorText) {
    try {
        file.cutTo(length);
        return VESK_ERROR_NONE;
    } catch (const platform::ErrorException& e) {
        return failureOf(e, errorText);
    }
}

std::optional<VESKUtils::FileIdentity> VESKUtils::regularFileIdentity(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

namespace {

void warnNotDeleted(const std::string& path, int code, const std::string& reason) {
    if (!veskIsLogLevelEnabled(VESK_LOG_LEVEL_WARN)) {
        return;
    }
    const platform::Error platformError(platform::kPOSIXErrorDomain, code,
                                        {{platform::kLocalizedDescriptionKey, reason},
                                         {platform::kFilePathErrorKey, path}});
    veskLog(__func__, __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "Failed to delete output file: %s",
            MacVESKUtils::formatError(platformError).c_str());
}

// Removes the regular file at `path`, when it is `expected` if one is given. A folder, a link
// (whatever it points to) and anything else stay: a path the client named may hold the user's
// own things, which an output file never is.
void deleteRegularFile(const std::string& path, const std::optional<VESKUtils::FileIdentity>& expected) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        const int code = errno;
        warnNotDeleted(path, code, std::strerror(code));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        warnNotDeleted(path, EPERM, "Not a regular file; left as it is");
        return;
    }
    if (expected && (static_cast<uint64_t>(info.st_dev) != expected->device ||
                     static_cast<uint64_t>(info.st_ino) != expected->inode)) {
        warnNotDeleted(path, EPERM, "Not the file the download made; left as it is");
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        const int code = errno;
        warnNotDeleted(path, code, std::strerror(code));
    }
}

}  // namespace

vesk_error VESKUtils::deleteOutputFile(const std::string& path) {
    deleteRegularFile(path, std::nullopt);
    return VESK_ERROR_NONE;
}

vesk_error VESKUtils::deleteOutputFile(const std::string& path, const FileIdentity& made) {
    deleteRegularFile(path, made);
    return VESK_ERROR_NONE;
}

bool VESKUtils::getFileSizeAndModificationDate(const std::string& path, uint64_t& size, long& modified,
                                               std::shared_ptr<VeskError>& error) {
    // The seconds come from the file's own integer time: a time in fractional seconds rounds
    // 0.999999999 up and would report the next second.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // The platform utilities word the error; should the file have appeared meanwhile, their
        // answer is the file's.
        double modificationDate = 0;
        uint64_t length = 0;
        std::shared_ptr<VeskError> failure = MacVESKUtils::getModificationDate(modificationDate, length, path);
        if (failure) {
            error = std::move(failure);
            return false;
        }
        size = length;
        modified = static_cast<long>(modificationDate);
        return true;
    }
    // time_t and long have the same 64 bits here, so every modification time fits.
    static_assert(sizeof(long) >= sizeof(info.st_mtim.tv_sec));
    size = static_cast<uint64_t>(info.st_size);
    modified = static_cast<long>(info.st_mtim.tv_sec);
    return true;
}

}  // namespace vesk
