/*
 * Builds a never-freed instance from the process's command line at first use; the constructor and
 * setArgumentsForTest both pass the raw list through assign, which rebuilds both lists and the
 * name from scratch.
 */
#include "platform/foundation/ProcessInfo.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/foundation/Path.h"

namespace platform {

ProcessInfo& ProcessInfo::processInfo() {
    // Never deleted, so references to it stay valid through static destruction.
    static auto* info = new ProcessInfo;
    return *info;
}

ProcessInfo::ProcessInfo() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> raw;
    size_t start = 0;
    // Arguments are separated and ended by NULs, so "a\0b\0" gives "a" and "b" with no empty last
    // entry; an unreadable file gives no arguments.
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        raw.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    assign(raw);
}

void ProcessInfo::assign(const std::vector<std::string>& raw) {
    arguments_.clear();
    standin_.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        // Index 0 is exempt, so a program path starting with "--standin-" still counts as the
        // program.
        if (i > 0 && raw[i].rfind("--standin-", 0) == 0) {
            standin_.push_back(raw[i]);
        } else {
            arguments_.push_back(raw[i]);
        }
    }
    processName_ = arguments_.empty() ? std::string("Tessaline") : Path::lastComponent(arguments_[0]);
}

bool ProcessInfo::hasArgument(const std::string& argument) const {
    return std::find(arguments_.begin(), arguments_.end(), argument) != arguments_.end();
}

int ProcessInfo::processIdentifier() const { return static_cast<int>(::getpid()); }

void ProcessInfo::setArgumentsForTest(const std::vector<std::string>& arguments) { assign(arguments); }

}  // namespace platform
