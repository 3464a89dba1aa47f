#include "vesk/xplat/core/DeferredDiagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

namespace {

struct HeldItem {
    bool isAssert;
    // Log line:
    const char* function;
    const char* file;
    int line;
    vesk_log_level level;
    // Both: the formatted message, or the assertion's text (a literal's instead, when set).
    std::string text;
    bool condition;
    const char* literal = nullptr;
};

struct ThreadSections {
    int depth = 0;
    std::vector<HeldItem> held;
};

thread_local ThreadSections tSections;

__attribute__((format(printf, 1, 0))) std::string formatMessage(const char* format, va_list arguments) {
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
    std::vsnprintf(text.data(), text.size(), format, arguments);
    text.resize(static_cast<size_t>(needed));
    return text;
}

void emit(const HeldItem& item) {
    if (item.isAssert) {
        invokeVeskAssert(item.condition, item.literal != nullptr ? item.literal : item.text.c_str());
    } else {
        veskLog(item.function, item.file, item.line, item.level, "%s", item.text.c_str());
    }
}

}  // namespace

DeferredDiagnostics::DeferredDiagnostics() { ++tSections.depth; }

DeferredDiagnostics::~DeferredDiagnostics() {
    if (--tSections.depth > 0) {
        return;
    }
    // Items raised by the callbacks themselves go out at once (no section is open any more).
    std::vector<HeldItem> held;
    held.swap(tSections.held);
    for (const HeldItem& item : held) {
        try {
            emit(item);
        } catch (...) {
            // A throwing logging or assert callback must not end the worker or the client's call.
        }
    }
}

void DeferredDiagnostics::log(const char* function, const char* file, int line, vesk_log_level level,
                              const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = formatMessage(format, arguments);
    va_end(arguments);
    HeldItem item{false, function, file, line, level, std::move(text), false};
    if (tSections.depth > 0) {
        tSections.held.push_back(std::move(item));
    } else {
        emit(item);
    }
}

void DeferredDiagnostics::assertThat(bool condition, const std::string& message) {
    if (tSections.depth > 0) {
        tSections.held.push_back(HeldItem{true, nullptr, nullptr, 0, VESK_LOG_LEVEL_NONE, message, condition});
    } else {
        invokeVeskAssert(condition, message);
    }
}

void DeferredDiagnostics::assertThat(bool condition, const char* literal) {
    if (!veskAssertCallbackRegistered()) {
        return;
    }
    if (tSections.depth > 0) {
        tSections.held.push_back(HeldItem{true, nullptr, nullptr, 0, VESK_LOG_LEVEL_NONE, std::string(), condition, literal});
    } else {
        invokeVeskAssert(condition, literal);
    }
}

}  // namespace vesk
