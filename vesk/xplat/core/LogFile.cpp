/*
 * Implements the process-wide log. Each line goes first to the client's logging callback when one
 * is set; otherwise, unless logging is disabled, it is formatted and appended to a per-day file in
 * the configured folder. mutex_ guards the file, folder, prefix, rotation state and the callback
 * pointer. callsMutex_ and callsEnded_ count callbacks in flight by generation, so replacing or
 * clearing the callback waits until calls that began under the old one return. A day change
 * reopens the file and prunes old ones. An options file in the folder may override the level and
 * the retention.
 */
#include "vesk/xplat/core/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>
#include <vector>

#include "vesk/xplat/core/DeferredDiagnostics.h"

namespace vesk {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Opens `path` only when it is a regular file: never through a final link, and never waiting for a
// pipe's other end, as another program or user may have put either under the log's names. -1
// otherwise. Reads and writes of the file then block as usual.
int openRegularFile(const std::string& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    // The flags are read so that only O_NONBLOCK can be cleared afterwards. A failure of fstat, of
    // the type check or of either fcntl closes the descriptor.
    const int status = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || status < 0 ||
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The value after a key's "=": an unsigned decimal number after leading white space; a text that
// does not begin with a digit reads as 0, and a number too large for 32 bits as the largest one.
uint32_t optionValue(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) {
        ++i;
    }
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // The check runs after every digit, so value never goes past the 32-bit limit before
        // returning. "4294967296" yields 4294967295.
        if (value > std::numeric_limits<uint32_t>::max()) {
            return std::numeric_limits<uint32_t>::max();
        }
    }
    return static_cast<uint32_t>(value);
}

// One block of the options file: a key counts when its first occurrence lies before the block's
// first "=" and that "=" is not the block's last byte. "level" is looked for first, "retain" only
// when "level" does not count. False when neither counts.
bool readOptionsBlock(std::string_view block, LogFile::Options& options) {
    const size_t equals = block.find('=');
    // A block such as "level=" has "=" as its last byte and is rejected, which ends the reading of
    // the options file.
    if (equals == std::string_view::npos || equals + 1 == block.size()) {
        return false;
    }
    const std::string_view value = block.substr(equals + 1);
    const size_t level = block.find("level");
    if (level != std::string_view::npos && level < equals) {
        // For "level=5" the key is at 0, before the "=" at 5, so the level becomes 5.
        options.level = optionValue(value);
        return true;
    }
    const size_t retain = block.find("retain");
    if (retain != std::string_view::npos && retain < equals) {
        options.retentionDays = optionValue(value);
        return true;
    }
    return false;
}

// Formats the whole message, however long. A format the C library rejects is logged as it stands
// rather than lost.
std::string formatMessage(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
std::string formatMessage(const char* format, va_list arguments) {
    if (format == nullptr) {
        return {};
    }
    try {
        va_list measure;
        va_copy(measure, arguments);
        // The first pass only measures the text. The second pass needs the untouched arguments,
        // which is why the measuring pass works on a copy.
        const int length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
        if (length < 0) {
            // A negative result means vsnprintf rejected the format, so the raw format text is
            // logged.
            return format;
        }
        std::string message(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(message.data(), message.size(), format, arguments);
        message.resize(static_cast<size_t>(length));
        return message;
    } catch (const std::exception& e) {
        // A failed allocation of a very long message logs the exception's text instead.
        return e.what();
    }
}

}  // namespace

LogFile::LogFile() = default;

LogFile& LogFile::instance() {
    // Never destroyed: engines and static destructors may log until the process ends.
    static LogFile* logFile = new LogFile();
    return *logFile;
}

const char* LogFile::vesk_log_levelAsString(vesk_log_level level) {
    static constexpr const char* kNames[] = {"ALWAYS", "CRITICAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "NONE"};
    const auto index = static_cast<uint32_t>(level);
    // Indexes past the table, such as 8 or a negative level cast to a large unsigned value, give
    // "UNDEFINED".
    return index < 8 ? kNames[index] : "UNDEFINED";
}

bool LogFile::init(const std::string& folder, const std::string& prefix, vesk_log_level level, uint32_t retentionDays) {
    MutexGuard guard(mutex_);
    // Calls are counted even when they are refused, so a second init is matched by a second
    // closeLog before the file really closes.
    if (initCount_++ > 0) {
        return false;
    }
    Options options;
    options.retentionDays = retentionDays;
    readOptionsFile(folder, options);
    // A level read from the options file takes precedence over the caller's level. Only a value
    // below kNoLevel counts as present.
    if (options.level < Options::kNoLevel) {
        level_.store(static_cast<int32_t>(options.level));
    } else {
        setLevel(level);
    }
    folder_ = folder;
    prefix_ = prefix;
    // Forces the next write to open a file, and to prune, even when the day has not changed.
    rotatePending_ = true;
    retentionDays_ = options.retentionDays;
    return true;
}

void LogFile::closeLog() {
    uint64_t generation = 0;
    {
        MutexGuard guard(mutex_);
        // With a count of 2, closing only drops it to 1. With 1, or with 0 when init never ran,
        // the count resets to 0, the file closes and the callback is cleared.
        const int previous = initCount_--;
        if (previous >= 2) {
            return;
        }
        initCount_ = 0;
        closeFileLocked();
        generation = callbackGeneration_;
    }
    // The wait happens after mutex_ is released, because finishing callbacks take callsMutex_ and
    // may log again.
    waitForCallsBefore(generation);
}

bool LogFile::isLevelEnabled(vesk_log_level level) const {
    const int32_t current = level_.load(std::memory_order_relaxed);
    // A level is on when it is at or below the current one. A current level of NONE turns every
    // level off, including ALWAYS.
    return current >= static_cast<int32_t>(level) && current < VESK_LOG_LEVEL_NONE;
}

void LogFile::setLevel(vesk_log_level level) {
    const auto value = static_cast<uint32_t>(level);
    // Values above NONE, including negative enums seen as large unsigned values, are clamped to
    // NONE.
    level_.store(value > VESK_LOG_LEVEL_NONE ? VESK_LOG_LEVEL_NONE : static_cast<int32_t>(value));
}

vesk_log_level LogFile::getLevel() const { return static_cast<vesk_log_level>(level_.load()); }

namespace {
// How many logging callbacks the current thread is inside.
thread_local int tCallbackDepth = 0;
}  // namespace

bool LogFile::insideLoggingCallback() { return tCallbackDepth > 0; }

void LogFile::setLoggingCallback(vesk_logging_callback callback, void* context) {
    uint64_t generation = 0;
    {
        MutexGuard guard(mutex_);
        callback_ = callback;
        callbackContext_ = context;
        // Each change starts a new generation. The wait then covers only the calls that copied an
        // earlier callback.
        generation = ++callbackGeneration_;
    }
    waitForCallsBefore(generation);
}

void LogFile::waitForCallsBefore(uint64_t generation) {
    // A callback that replaces the callback from inside itself would otherwise wait on its own
    // call.
    if (tCallbackDepth > 0) {
        return;
    }
    std::unique_lock<std::mutex> calls(callsMutex_);
    // Woken by CallEnd. The wait ends when no call remains counted, or when the first remaining
    // entry is at or past the given generation.
    callsEnded_.wait(calls, [&] { return callsInProgress_.empty() || callsInProgress_.begin()->first >= generation; });
}

void LogFile::log(const char* function, const char* file, int line, vesk_log_level level, const char* format,
                  va_list arguments) {
    va_list forCallback;
    va_copy(forCallback, arguments);
    // The callback formats from its own copy, so the file path below can still read arguments.
    const bool taken = invokeLoggingCallback(function, file, line, level, format, forCallback);
    va_end(forCallback);
    // A line taken by the callback is not also written to the file.
    if (taken || disabled_.load()) {
        return;
    }
    writeToLog(level, formatMessage(format, arguments));
}

bool LogFile::invokeLoggingCallback(const char* function, const char* file, int line, vesk_log_level level,
                                    const char* format, va_list arguments) {
    vesk_logging_callback callback = nullptr;
    void* context = nullptr;
    uint64_t generation = 0;
    {
        MutexGuard guard(mutex_);
        callback = callback_;
        context = callbackContext_;
        if (callback == nullptr) {
            return false;
        }
        // Counted in the section that copied it: a replacement that comes after the copy waits
        // for this call.
        generation = callbackGeneration_;
        // callsMutex_ is taken while mutex_ is still held. A replacement can then never see the
        // copy without also seeing the count.
        std::lock_guard<std::mutex> calls(callsMutex_);
        ++callsInProgress_[generation];
    }
    char message[kCallbackMessageLimit + 1] = {};
    // The message is cut at kCallbackMessageLimit bytes. A rejected format is passed through as
    // literal text.
    if (format != nullptr && std::vsnprintf(message, sizeof message, format, arguments) < 0) {
        std::snprintf(message, sizeof message, "%s", format);
    }
    struct CallEnd {
        LogFile& log;
        uint64_t generation;
        // Runs even when the callback throws, so a call count is never left behind and waiters are
        // always released.
        ~CallEnd() {
            --tCallbackDepth;
            std::lock_guard<std::mutex> calls(log.callsMutex_);
            auto it = log.callsInProgress_.find(generation);
            if (--it->second == 0) {
                log.callsInProgress_.erase(it);
                log.callsEnded_.notify_all();
            }
        }
    } end{*this, generation};
    ++tCallbackDepth;
    callback(level, message, function, file, line, context);
    return true;
}

void LogFile::writeToLog(vesk_log_level level, const std::string& message) {
    MutexGuard guard(mutex_);
    // setClockForTest's clock, when set, takes the place of the system clock.
    const auto now = clock_ ? clock_() : systemNow();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // The extra modulo keeps the value positive before the epoch: -1500 ms gives -500, then 500.
    const unsigned milliseconds = static_cast<unsigned>(((sinceEpoch % 1000) + 1000) % 1000);
    struct tm local {};
    localtime_r(&seconds, &local);

    // Rotation happens on init or reset, or when the local day of the year changes. Old files are
    // pruned before the new name is formed.
    if (rotatePending_ || local.tm_yday != currentDay_) {
        closeFileLocked();
        pruneLogFiles(prefix_, folder_, retentionDays_, now);
        char date[32];
        // The file name becomes prefix-YYYY-MM-DD.log.
        std::snprintf(date, sizeof date, "-%04d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        fileName_ = prefix_ + date;
        currentDay_ = local.tm_yday;
        openFileLocked();
        rotatePending_ = false;
    }
    // When the folder is empty, or the open failed, lines are dropped silently.
    if (!file_) {
        return;
    }
    std::FILE* f = file_.get();
    std::fprintf(f, "%02u:%02u:%02u:%03u ", static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                 static_cast<unsigned>(local.tm_sec), milliseconds);
    std::fprintf(f, "[%s]\t", vesk_log_levelAsString(level));
    std::fwrite(message.data(), 1, message.size(), f);
    std::fputc('\n', f);
    // Each line is flushed so it survives a crash that follows.
    std::fflush(f);
}

void LogFile::closeFileLocked() {
    mutex_.assertHeld();
    file_.reset();
    // Closing the file also clears the callback. The generation moves on only when one was set, so
    // waiters see its calls as old.
    if (callback_ != nullptr) {
        ++callbackGeneration_;
    }
    callback_ = nullptr;
    callbackContext_ = nullptr;
}

void LogFile::openFileLocked() {
    mutex_.assertHeld();
    // No folder, or no name yet, means no file. Lines are then dropped by writeToLog.
    if (folder_.empty() || fileName_.empty()) {
        return;
    }
    const std::string path = folder_ + "/" + fileName_;
    // Log lines describe the user's transfers: the file is readable by its owner only, also when
    // an earlier run left it with a wider mode.
    const int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return;
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    std::FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
        ::close(fd);
        return;
    }
    file_.reset(f);
}

void LogFile::readOptions(std::string_view text, Options& options) {
    while (!text.empty()) {
        // Text is read in kOptionsBlockSize slices, the same slices that readOptionsFile gets from
        // fread. The first slice that holds no counted key ends the reading.
        const std::string_view block = text.substr(0, kOptionsBlockSize);
        if (!readOptionsBlock(block, options)) {
            return;
        }
        text.remove_prefix(block.size());
    }
}

void LogFile::readOptionsFile(const std::string& folder, Options& options) {
    const std::string path = folder + "/" + kOptionsFileName;
    const int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0) {
        return;
    }
    std::FILE* raw = ::fdopen(fd, "r");
    if (raw == nullptr) {
        ::close(fd);
        return;
    }
    std::unique_ptr<std::FILE, FileCloser> f(raw);
    char block[kOptionsBlockSize];
    for (;;) {
        // A short read at the end is still parsed as a block.
        const size_t got = std::fread(block, 1, sizeof block, f.get());
        if (got == 0 || !readOptionsBlock(std::string_view(block, got), options)) {
            return;
        }
    }
}

bool LogFile::wildcardMatch(std::string_view pattern, std::string_view name) {
    // Greedy match with backtracking to the last "*": linear in practice, no recursion.
    size_t p = 0;
    size_t n = 0;
    size_t star = std::string_view::npos;
    size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starName = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // A mismatch after a "*" retries with that "*" absorbing one more character. "a*c"
            // against "abbc" backs up twice before "c" matches.
            n = ++starName;
        } else {
            return false;
        }
    }
    // Trailing "*"s match an empty rest, so "x*" accepts "x".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

void LogFile::pruneLogFiles(const std::string& prefix, const std::string& folder, uint32_t retentionDays,
                            std::chrono::system_clock::time_point now) {
    if (folder.empty()) {
        return;
    }
    try {
        // The pattern matches prefix, then three dash-separated fields, then ".log", as the dated
        // names written by writeToLog do.
        const std::string pattern = prefix + "-*-*-*.log";
        const int64_t cutoff = static_cast<int64_t>(std::chrono::system_clock::to_time_t(now)) -
                               static_cast<int64_t>(retentionDays) * kSecondsPerDay;
        std::error_code error;
        std::vector<std::string> doomed;
        // The error_code overloads stop the loop on an unreadable folder instead of throwing.
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!wildcardMatch(pattern, name)) {
                continue;
            }
            struct stat info {};
            // lstat looks at a link itself rather than its target. Directories are never removed.
            if (::lstat(it->path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
                continue;
            }
            if (static_cast<int64_t>(info.st_mtim.tv_sec) < cutoff) {
                doomed.push_back(it->path().string());
            }
        }
        // Removal waits until the listing is done, so the directory is not changed while it is
        // still being read.
        for (const auto& path : doomed) {
            ::unlink(path.c_str());
        }
    } catch (const std::exception& e) {
        // The log itself is what failed, so the complaint goes to the process's standard error.
        std::fprintf(stderr, "exception in prune %s\n", e.what());
    }
}

void LogFile::setClockForTest(Clock clock) {
    MutexGuard guard(mutex_);
    clock_ = std::move(clock);
}

// Restores the state that the other tests expect, including prefix "vesk", WARN level and 3 days
// of retention.
void LogFile::resetForTest() {
    MutexGuard guard(mutex_);
    closeFileLocked();
    folder_.clear();
    prefix_ = "vesk";
    fileName_.clear();
    rotatePending_ = true;
    currentDay_ = -1;
    retentionDays_ = 3;
    initCount_ = 0;
    clock_ = nullptr;
    level_.store(VESK_LOG_LEVEL_WARN);
    disabled_.store(false);
}

std::string LogFile::currentFileNameForTest() {
    MutexGuard guard(mutex_);
    return fileName_;
}

int LogFile::initCountForTest() {
    MutexGuard guard(mutex_);
    return initCount_;
}

}  // namespace vesk

// --- The free functions of the logging interface ---

extern "C" {

bool veskIsLogLevelEnabled(vesk_log_level level) { return vesk::LogFile::instance().isLevelEnabled(level); }

// arguments is started once and ended once. Whichever path handles the line reads it, leaving
// va_end to this function.
void veskLog(const char* function, const char* file, int line, vesk_log_level level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Inside a locked engine section the line waits until the thread has left it.
    if (!vesk::DeferredDiagnostics::holdLog(function, file, line, level, format, arguments)) {
        vesk::LogFile::instance().log(function, file, line, level, format, arguments);
    }
    va_end(arguments);
}

void veskInitLog(const char* folder, const char* prefix, vesk_log_level level, unsigned retentionDays, bool disable) {
    vesk::LogFile& logFile = vesk::LogFile::instance();
    // Disabling skips init entirely, so the call counts neither as an init nor as a reinit.
    if (disable) {
        logFile.disable();
        return;
    }
    // Null folder or prefix become empty strings. An empty folder means no file is ever opened.
    const std::string folderText = folder != nullptr ? folder : "";
    const std::string prefixText = prefix != nullptr ? prefix : "";
    if (logFile.init(folderText, prefixText, level, retentionDays)) {
        VESK_LOG_ALWAYS("VESK Logging Started");
    } else {
        // A refused init is reported through the log that is already running.
        VESK_LOG_WARN("Ignoring attempt to reinit logging to %s%s%s at level %d retaining %d days of logs",
                      folderText.c_str(), "/", prefixText.c_str(), static_cast<int>(level),
                      static_cast<int>(retentionDays));
    }
}

void veskDisableLogs(void) { vesk::LogFile::instance().disable(); }

void veskCloseLog(void) { vesk::LogFile::instance().closeLog(); }

void veskSetLoggingCallback(vesk_logging_callback callback, void* context) {
    vesk::LogFile::instance().setLoggingCallback(callback, context);
}

void veskSetLoggingLevel(vesk_log_level level) { vesk::LogFile::instance().setLevel(level); }

}  // extern "C"
