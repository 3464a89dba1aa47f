#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Four-character codes as the platform writes them: 'GURL' is FourCharCode("GURL").
constexpr uint32_t fourCharCode(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) | (uint32_t(uint8_t(code[2])) << 8) |
           uint32_t(uint8_t(code[3]));
}
inline constexpr uint32_t kInternetEventClass = fourCharCode("GURL");
inline constexpr uint32_t kAEGetURL = fourCharCode("GURL");
inline constexpr uint32_t keyDirectObject = fourCharCode("----");

// An Apple event as the handlers see it: its class, id and the string values of its parameters.
struct AppleEventDescriptor {
    uint32_t eventClass = 0;
    uint32_t eventID = 0;
    std::map<uint32_t, std::string> parameters;

    // The string value of a parameter, or an empty text (the platform's nil string).
    std::string stringValueForParameter(uint32_t keyword) const;
};

// The shared Apple-event manager: handlers by event class and id. Headless, events come from the
// event script and the command line ("--standin-url=..."). An event that arrives before a handler
// for it is installed waits, and is delivered on the main loop's next turn after the handler is
// set, the way the platform holds launch-time events until the application is ready.
// Each delivery is journaled as "appleEvent\t<class>\t<id>\t<direct object>". Main thread only.
class AppleEventManager {
public:
    using Handler = std::function<void(const AppleEventDescriptor& event, AppleEventDescriptor& reply)>;

    static AppleEventManager& sharedAppleEventManager();

    void setEventHandler(uint32_t eventClass, uint32_t eventID, Handler handler);
    void removeEventHandler(uint32_t eventClass, uint32_t eventID);
    // Delivers at once when a handler exists, else keeps the event for it.
    void dispatch(const AppleEventDescriptor& event);

    void resetForTest();

private:
    std::map<std::pair<uint32_t, uint32_t>, Handler> handlers_;
    std::vector<AppleEventDescriptor> waiting_;
};

}  // namespace platform
