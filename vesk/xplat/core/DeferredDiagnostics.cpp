#include "vesk/xplat/core/DeferredDiagnostics.h"

#include <cstdio>
#include <deque>
#include <utility>

#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

namespace {

struct HeldItem {
    bool isAssert;
    bool condition;
    vesk_log_level level;
    int line;
    // Copies: a client that logs through veskLog may pass texts that do not outlive the call.
    std::string function;
    std::string file;
    // The formatted message, or the assertion's text (a literal's instead, when set).
    std::string text;
    const char* literal = nullptr;
};

// Plain values, so that a Mutex taken while the thread's objects are being destroyed still finds
// them; the queue is touched only when something was held.
struct ThreadSections {
    int depth = 0;
    bool delivering = false;
    size_t heldCount = 0;
};

thread_local ThreadSections tSections;

std::deque<HeldItem>& heldItems() {
    thread_local std::deque<HeldItem> items;
    return items;
}

void hold(HeldItem item) {
    heldItems().push_back(std::move(item));
    ++tSections.heldCount;
}

__attribute__((format(printf, 1, 0))) std::string formatHeldMessage(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        return std::string();
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        return std::string(small, static_cast<size_t>(needed));
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    va_copy(copy, arguments);
    std::vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    text.resize(static_cast<size_t>(needed));
    return text;
}

// Called with no section open: both entry points deliver at once.
void deliver(const HeldItem& item) {
    if (item.isAssert) {
        if (item.literal != nullptr) {
            invokeVeskAssertLiteral(item.condition, item.literal);
        } else {
            invokeVeskAssert(item.condition, item.text);
        }
    } else {
        veskLog(item.function.c_str(), item.file.c_str(), item.line, item.level, "%s", item.text.c_str());
    }
}

}  // namespace

void DeferredDiagnostics::enterSection() noexcept { ++tSections.depth; }

bool DeferredDiagnostics::insideSection() noexcept { return tSections.depth > 0; }

void DeferredDiagnostics::leaveSection() noexcept {
    if (--tSections.depth > 0 || tSections.heldCount == 0 || tSections.delivering) {
        // A section that ends while held items are being delivered leaves its own items to the
        // delivery loop below, so they come out after the ones raised before them.
        return;
    }
    tSections.delivering = true;
    std::deque<HeldItem>& items = heldItems();
    while (!items.empty()) {
        HeldItem item = std::move(items.front());
        items.pop_front();
        --tSections.heldCount;
        try {
            deliver(item);
        } catch (...) {
            // A throwing logging or assert callback must not end the worker or the client's call.
        }
    }
    tSections.delivering = false;
}

bool DeferredDiagnostics::holdLog(const char* function, const char* file, int line, vesk_log_level level,
                                  const char* format, va_list arguments) {
    if (tSections.depth <= 0) {
        return false;
    }
    hold(HeldItem{false, false, level, line, function != nullptr ? function : "", file != nullptr ? file : "",
                  formatHeldMessage(format, arguments)});
    return true;
}

bool DeferredDiagnostics::holdAssert(bool condition, const char* message, bool literal) {
    if (tSections.depth <= 0) {
        return false;
    }
    hold(literal
             ? HeldItem{true, condition, VESK_LOG_LEVEL_NONE, 0, std::string(), std::string(), std::string(), message}
             : HeldItem{true, condition, VESK_LOG_LEVEL_NONE, 0, std::string(), std::string(), message});
    return true;
}

}  // namespace vesk
