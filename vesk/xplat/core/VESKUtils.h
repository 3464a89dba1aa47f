#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/api/vesk_error.h"

class PlatformFileOStream;

namespace vesk {

class VeskEngine;
class VeskError;

// The engine's small stateless services: configuration copies, the exception-catching wrappers of
// the flat interface, time, digests, URL and file helpers. All functions may be called from any
// thread; none keeps state between calls.
class VESKUtils {
public:
    VESKUtils() = delete;

    // Bytes given to the digest functions: a text, a byte vector, a NUL-terminated text (its
    // length by strlen; null reads as empty) or a pointer with a length. Borrowed for the call.
    class Bytes {
    public:
        Bytes(const std::string& s) : data_(s.data()), size_(s.size()) {}
        Bytes(std::string_view s) : data_(s.data()), size_(s.size()) {}
        Bytes(const std::vector<uint8_t>& v) : data_(v.data()), size_(v.size()) {}
        Bytes(const char* s);
        Bytes(const void* data, size_t size) : data_(data), size_(size) {}

        const void* data() const { return data_; }
        size_t size() const { return size_; }

    private:
        const void* data_;
        size_t size_;
    };

    // --- Configuration ---

    // The most workers an engine runs: the bound of maximumThreadCount and of the worker pool's
    // upper limit.
    static constexpr uint32_t kMaximumThreadCount = 64;

    // The engine's own copy of a client's configuration: the defaults, with each field of
    // `source` taken over only when it passes that field's test. Null gives the defaults. The
    // copy owns a heap copy of a non-empty baseDirectory; release it with configClean.
    static vesk_configuration configInit(const vesk_configuration* source);
    // Frees what configInit's copy owns and sets baseDirectory to null. Null does nothing; a
    // second call does nothing.
    static void configClean(vesk_configuration* configuration);

    // Type 2 is always chunked, type 0 follows the configuration (a null one: not chunked), any
    // other type never.
    static bool isChunkedUploadType(vesk_transfer_type type, const vesk_configuration* configuration);
    static bool isChunkedDownloadType(vesk_transfer_type type, const vesk_configuration* configuration);

    // --- Exception-catching wrappers of the flat interface ---
    // Each runs `function` and returns its result; when it throws, returns `fallback` instead.
    // A platform error exception is logged at ERROR first; any other exception (an empty
    // function too) is swallowed without a log line. Nothing escapes.
    static std::shared_ptr<VeskEngine> exceptionSafeWrapperVeskInstance(
        std::shared_ptr<VeskEngine> fallback, const std::function<std::shared_ptr<VeskEngine>()>& function);
    static vesk_error exceptionSafeWrapperVeskErrror(vesk_error fallback, const std::function<vesk_error()>& function);
    static const char* exceptionSafeWrapperVeskString(const char* fallback,
                                                      const std::function<const char*()>& function);
    static void exceptionSafeWrapperVoid(const std::function<void()>& function);

    // --- Time ---

    // Wall-clock milliseconds since 1 January 1970.
    static int64_t getTime();
    static int64_t oneSecond() { return 1000; }
    static int64_t timeThisManySecondsAgo(uint32_t seconds);
    static int64_t getTimeInSecs();
    // The time broken down in UTC.
    static void getTimeInfo(time_t time, struct tm& info);
    // The UTC breakdown through a strftime format, with the English names of the POSIX locale
    // whatever the process locale is.
    static std::string getDateFromFormatString(time_t time, const std::string& format);
    // The HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT".
    static std::string getTimeGMT(time_t time);
    static std::string getTimeGMT();
    // Whether a - b, as a 32-bit number, is within one second either way. A difference that does
    // not fit 32 bits logs a WARN line and gives false.
    static bool datesAreWithinTwoSeconds(time_t a, time_t b);
    static void sleepMillis(long milliseconds);

    // --- Numbers and text ---

    // With weight = elapsed / period when elapsed < period, else 1:
    // (1 - weight) * average + weight * sample.
    static double exponentialMovingAverage(double average, long period, double sample, long elapsed);
    // Removes one trailing "/" at most.
    static std::string removeTrailingSlash(const std::string& text);
    static std::string hexStr(const std::vector<uint8_t>& bytes);
    // Lower-case hex of the SHA-256 digest of the text's bytes.
    static std::string sha256(const std::string& text);
    // HMAC-SHA-256 of `message` under `key` when useKey is set, else SHA-256 of `message` (the key
    // is ignored). Always 32 bytes.
    static std::vector<uint8_t> hmac256_impl(Bytes key, Bytes message, bool useKey);
    static std::vector<uint8_t> hmac256_impl(const void* key, size_t keyLength, const void* message,
                                             size_t messageLength, bool useKey);
    // The same digest, computed by the system's crypto library.
    static std::vector<uint8_t> hmac256_pfimpl(Bytes key, Bytes message, bool useKey);

    // --- Digests and encodings of the platform half ---

    // MD5 of a file's content as lower-case hex or base64; empty when the file cannot be read.
    static std::string fileMD5(const std::string& path, bool base64);
    // MD5 of the text's bytes as lower-case hex or base64.
    static std::string stringMD5(const std::string& text, bool base64);
    // Standard base64 of the text's bytes, padded, without line breaks.
    static std::string base64EncodeString(const std::string& text);
    // Percent-encodes every byte that may not stand in a URL and every one of
    // "!*'();:@&=+$,/?%#[]", with upper-case hex digits.
    static std::string uriEncode(const std::string& text);

    // --- URLs ---

    // The text with every "%" followed by two hex digits turned into that byte; any other "%"
    // stays as it is.
    static std::string percentDecode(std::string_view text);

    // False when the text is not an absolute URL with a host; else the host (without brackets
    // for an IPv6 address, without user info and port) and true.
    static bool getHostFromURL(const std::string& url, std::string& host);
    // False when the text is not an absolute URL with a host; else the Host header a request to
    // it carries and true: the host (an IPv6 address in brackets) followed by ":" and the port
    // when the URL names a port other than its scheme's default (80 for http, 443 for https).
    static bool getHostHeaderFromURL(const std::string& url, std::string& hostHeader);
    // Splits a URL: host (empty when missing), path with its percent escapes resolved ("/" when
    // missing or empty) and the raw query (empty when missing). Always true.
    static bool parse(const std::string& url, std::string& host, std::string& path, std::string& query);
    // The URL as it may appear in a log line or an error text: without its query, its fragment
    // and any user name or password. Every log line and error text that names a URL uses it.
    static std::string urlWithoutQuery(const std::string& url);
    // A server's error body as it may appear in a log line or an error text: the values of the
    // credentials a store echoes in one (Authorization, Cookie and x-amz-security-token header
    // lines and JSON members, signature, credential and SAS "sig" parameters, S3's token and
    // provided-signature elements, Azure's MAC) are replaced by "[hidden]", and every URL in it
    // loses its query, fragment and user information, in one pass over the body; everything else is
    // kept. It is the one stripper of the platform's error texts (platform/foundation/URLRedaction.h).
    static std::string withoutCredentials(const std::string& body);

    // --- Files ---

    static bool fileExists(const std::string& path);
    // Which file a path named at a moment: a file that later takes the same path is another one.
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    // Creates the regular file at `path`, or empties the one there, through the engine's output
    // stream, and closes it. VESK_ERROR_NONE, with the file's identity in `made` when it is not
    // null; or the error's code with its short text in `errorText`: VESK_ERROR_INVALID_OUTPUT_FILE
    // when anything but a regular file is there (a folder, a link, which is never followed, a FIFO,
    // a socket, a device) or the file cannot be created or written,
    // VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST when its folder does not exist. Never waits for a
    // reader.
    static vesk_error createOutputFile(const std::string& path, std::string& errorText, FileIdentity* made = nullptr);
    // The identity of the regular file at `path` (a final link is not followed); none when
    // nothing, or anything but a regular file, is there.
    static std::optional<FileIdentity> regularFileIdentity(const std::string& path);
    // Opens the regular file at `path` for a download to keep open while it writes, and reads back
    // what it wrote: created or emptied as createOutputFile does, or with `keepContent` opened as
    // it is (created empty when missing). VESK_ERROR_NONE with the open file in `opened`, or the
    // error's code and short text as createOutputFile gives them (a file that cannot be read is
    // VESK_ERROR_INVALID_OUTPUT_FILE too).
    static vesk_error openOutputFile(const std::string& path, bool keepContent, std::string& errorText,
                                     std::shared_ptr<PlatformFileOStream>& opened);
    // Synchronises the open output file with the disk: every byte written into it so far, through
    // it or any other descriptor. VESK_ERROR_NONE, or the error's code
    // (VESK_ERROR_INSUFFICIENT_DISK_SPACE for a full disk, VESK_ERROR_OPERATION_ERROR for any other
    // failure) with its short text in `errorText`. Waits for the disk; call it with no lock that
    // others wait for.
    static vesk_error synchroniseOutputFile(PlatformFileOStream& file, std::string& errorText);
    // Cuts the open output file to `length` bytes when it is longer (0 empties it). 0, or the
    // error's code with its short text in `errorText`.
    static vesk_error cutOutputFile(PlatformFileOStream& file, uint64_t length, std::string& errorText);
    // Removes the regular file at `path`. A folder, a link (and what it points to), a FIFO or
    // anything else that is not a regular file is left as it is; that and any failure are logged
    // at WARN and otherwise ignored. Always 0.
    static vesk_error deleteOutputFile(const std::string& path);
    // As above, and only while the file at `path` is still the one `made` names.
    static vesk_error deleteOutputFile(const std::string& path, const FileIdentity& made);
    // The file's size and its modification time in whole seconds since 1970. False, with the
    // error, when they cannot be read.
    static bool getFileSizeAndModificationDate(const std::string& path, uint64_t& size, long& modified,
                                               std::shared_ptr<VeskError>& error);
};

}  // namespace vesk
