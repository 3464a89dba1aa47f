#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesktest {

// Records every assertion the engine raises, passing or failing, through the process-wide assert
// hook for the object's life; one at a time per process. Header-only so that only test binaries
// that link the engine use it.
//
// Threads: assertions arrive on any engine thread; every accessor takes the recorder's mutex.
class AssertRecorder {
public:
    struct Raised {
        bool condition;
        std::string text;
    };

    AssertRecorder() {
        clear();
        veskSetAssertCallback(&AssertRecorder::record);
    }
    ~AssertRecorder() { veskSetAssertCallback(nullptr); }
    AssertRecorder(const AssertRecorder&) = delete;
    AssertRecorder& operator=(const AssertRecorder&) = delete;

    std::vector<Raised> assertions() {
        std::lock_guard<std::mutex> lock(mutex());
        return raised();
    }
    // The texts of the assertions that failed.
    std::vector<std::string> failed() {
        std::vector<std::string> out;
        for (const Raised& r : assertions()) {
            if (!r.condition) {
                out.push_back(r.text);
            }
        }
        return out;
    }
    // The assertions raised with exactly this text.
    std::vector<Raised> with(const std::string& text) {
        std::vector<Raised> out;
        for (const Raised& r : assertions()) {
            if (r.text == text) {
                out.push_back(r);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        raised().clear();
    }

private:
    // Process-wide, not members: the hook calls out without its own lock, so an assertion raised
    // just as a recorder is destroyed may still arrive, and must find storage that lives on.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Raised>& raised() {
        static std::vector<Raised> r;
        return r;
    }
    static void record(bool condition, const char* text) {
        std::lock_guard<std::mutex> lock(mutex());
        raised().push_back(Raised{condition, text != nullptr ? text : ""});
    }
};

}  // namespace vesktest
