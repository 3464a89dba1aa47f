/*
 * Formats events into tab-separated lines and sends each line to an in-memory list, an optional
 * append-only file and an optional stderr echo. record and recordFields only build the line,
 * blanking tabs and line breaks inside fields. emit does all output under one process-wide mutex,
 * so lines from different threads are never mixed in the file or the list. readFile and split take
 * a written journal apart again for tests.
 */
#include "platform/foundation/Journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace platform {

namespace {

std::mutex& journalMutex() {
    static auto* m = new std::mutex;  // never destroyed: stand-ins may record during exit
    return *m;
}

// Never destroyed, for the same reason as the mutex.
std::vector<std::string>& memoryLines() {
    static auto* lines = new std::vector<std::string>;
    return *lines;
}

void appendField(std::string& line, std::string_view field) {
    for (char c : field) {
        // Each tab, carriage return or line feed becomes a blank, so split() later returns the
        // same number of fields that were recorded.
        line.push_back(c == '\t' || c == '\n' || c == '\r' ? ' ' : c);
    }
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;  // the journal is a record for people and tests; losing it must not stop the app
        }
        done += static_cast<size_t>(n);
    }
}

void emit(std::string line) {
    // The environment is read for each line, so changing the variables during a run takes effect
    // from the next record.
    const char* path = std::getenv("VXSTANDIN_JOURNAL");
    const char* trace = std::getenv("VXSTANDIN_TRACE");
    std::lock_guard<std::mutex> guard(journalMutex());
    // The in-memory copy serves tests; a long run keeps only its latest lines.
    constexpr size_t kMemoryLimit = 100000;
    auto& memory = memoryLines();
    // At 100000 lines the oldest 50000 are dropped in one step, so the list holds between 50000
    // and 100000 lines and trimming is rare.
    if (memory.size() >= kMemoryLimit) {
        memory.erase(memory.begin(), memory.begin() + static_cast<long>(kMemoryLimit / 2));
    }
    // The copy in memory has no line break; the copy for the file and stderr gets one next.
    memory.push_back(line);
    line.push_back('\n');
    if (path != nullptr && *path != '\0') {
        // Opening once per line lets another process append to the same file; a file created here
        // is readable only by its owner, and a failure to open skips the file silently.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            writeAll(fd, line);
            ::close(fd);
        }
    }
    // Only the exact value "1" turns the echo on.
    if (trace != nullptr && std::string_view(trace) == "1") {
        writeAll(STDERR_FILENO, "journal: " + line);
    }
}

}  // namespace

void Journal::record(std::string_view event, std::initializer_list<std::string_view> fields) {
    std::string line;
    appendField(line, event);
    for (auto f : fields) {
        line.push_back('\t');
        appendField(line, f);
    }
    emit(std::move(line));
}

void Journal::recordFields(std::string_view event, const std::vector<std::string>& fields) {
    std::string line;
    appendField(line, event);
    for (const auto& f : fields) {
        line.push_back('\t');
        appendField(line, f);
    }
    emit(std::move(line));
}

std::vector<std::string> Journal::linesForTest() {
    std::lock_guard<std::mutex> guard(journalMutex());
    // Returns a copy taken under the lock, so the caller can use it while other threads keep
    // recording.
    return memoryLines();
}

void Journal::clearForTest() {
    std::lock_guard<std::mutex> guard(journalMutex());
    memoryLines().clear();
}

std::vector<std::string> Journal::readFile(const std::string& path) {
    std::vector<std::string> lines;
    // A missing file leaves the stream failed, so the loop never runs and the list stays empty.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Journal::split(const std::string& line) {
    std::vector<std::string> parts;
    size_t start = 0;
    // A line with n tabs gives n + 1 parts: "a\t" gives "a" and "", and an empty line gives one
    // empty part.
    while (true) {
        size_t tab = line.find('\t', start);
        parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            break;
        }
        start = tab + 1;
    }
    return parts;
}

}  // namespace platform
