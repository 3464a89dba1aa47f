#include "platform/appkit/EventScript.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/appkit/AppleEventManager.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Document.h"
#include "platform/appkit/DocumentController.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/WindowController.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/vxsubstrate/LuaCall.h"

namespace platform {

// A quote opens a stretch that joins the word around it, so a'b c'd gives the single word "ab cd".
std::optional<std::vector<std::string>> EventScript::words(const std::string& line) {
    std::vector<std::string> result;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Inside quotes only the same quote character ends the stretch, and a backslash escapes
        // only inside double quotes; inside single quotes it is kept as written.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                word.push_back(line[++i]);
            } else {
                word.push_back(c);
            }
            continue;
        }
        // "#" starts a comment only where a word would start, so a#b stays one word.
        if (c == '#' && !inWord) {
            break;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) {
                result.push_back(word);
                word.clear();
                inWord = false;
            }
            continue;
        }
        // A quote character starts a word as well, so '' followed by a space yields an empty word.
        inWord = true;
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '\\' && i + 1 < line.size()) {
            word.push_back(line[++i]);
        } else {
            word.push_back(c);
        }
    }
    // An unterminated quote makes the whole line unreadable rather than giving a partial split.
    if (quote != 0) {
        return std::nullopt;
    }
    if (inWord) {
        result.push_back(word);
    }
    return result;
}

// Unreadable lines are kept verbatim in errors, and blank or comment-only lines are skipped.
EventScript::Parsed EventScript::parse(const std::string& text) {
    Parsed parsed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto w = words(line);
        if (!w) {
            parsed.errors.push_back(line);
            continue;
        }
        if (w->empty()) {
            continue;
        }
        // launch-open with no paths adds nothing and is not counted as an error.
        if ((*w)[0] == "launch-open") {
            parsed.launchFiles.insert(parsed.launchFiles.end(), w->begin() + 1, w->end());
            continue;
        }
        static const char* const kKinds[] = {"open", "url", "reopen", "close-window", "action", "menu", "lua", "quit"};
        bool known = false;
        // Fewer than three words or an unknown kind leaves known false, which sends the line to
        // errors without parsing a time.
        if ((*w)[0] == "at" && w->size() >= 3) {
            for (const char* k : kKinds) {
                known = known || (*w)[2] == k;
            }
        }
        char* end = nullptr;
        double at = known ? std::strtod((*w)[1].c_str(), &end) : 0;
        // Written so that NaN fails it too.
        const bool inRange = at >= 0 && at <= kLatestTime;
        // strtod must consume the whole word, so "1.5s" is rejected; "at 2.5 open a b" becomes
        // Event{2.5, "open", {"a", "b"}}.
        if (!known || end == nullptr || *end != '\0' || !inRange) {
            parsed.errors.push_back(line);
            continue;
        }
        // The arguments are every word after the kind, and a kind that uses none, such as quit,
        // simply keeps any extras.
        parsed.events.push_back(Event{at, (*w)[2], std::vector<std::string>(w->begin() + 3, w->end())});
    }
    return parsed;
}

// The "event" entry is journaled before acting, so it appears even when the event then does
// nothing or throws.
void EventScript::perform(Application& application, const Event& event) {
    Journal::recordFields("event", [&] {
        std::vector<std::string> f{event.kind};
        f.insert(f.end(), event.arguments.begin(), event.arguments.end());
        return f;
    }());
    if (event.kind == "open") {
        application.openFiles(event.arguments);
    } else if (event.kind == "url") {
        AppleEventDescriptor e;
        e.eventClass = kInternetEventClass;
        e.eventID = kAEGetURL;
        // A url event without text dispatches an empty direct object.
        e.parameters[keyDirectObject] = event.arguments.empty() ? std::string() : event.arguments[0];
        AppleEventManager::sharedAppleEventManager().dispatch(e);
    } else if (event.kind == "reopen") {
        application.reopen();
    } else if (event.kind == "close-window") {
        // The front document is taken as the last one in the controller's list; with no shared
        // controller, no documents or no window, nothing happens.
        DocumentController* controller = DocumentController::sharedDocumentController();
        if (controller != nullptr && !controller->documents().empty()) {
            std::shared_ptr<Document> front = controller->documents().back();
            if (!front->windowControllers().empty()) {
                front->windowControllers().front()->performClose();
            }
        }
    } else if (event.kind == "action") {
        // The menu's item for the action when it has one (its key equivalent pressed), else an item
        // of its own: validated like any menu choice.
        const std::string action = event.arguments.empty() ? std::string() : event.arguments[0];
        const MenuItem* item = application.mainMenuItemWithAction(action);
        application.performMenuItem(item != nullptr ? *item : MenuItem("", action));
    } else if (event.kind == "menu") {
        if (const MenuItem* item = application.mainMenuItemWithPath(event.arguments)) {
            application.performMenuItem(*item);
        } else {
            Journal::recordFields("menu not found", event.arguments);
        }
    } else if (event.kind == "lua") {
        // The words are rejoined with single spaces after quote removal, so lua print("x") runs
        // print(x); the code has to be quoted as a whole, as in lua 'print("x")'.
        std::string code;
        for (const auto& a : event.arguments) {
            code += (code.empty() ? "" : " ") + a;
        }
        try {
            vx::runLua([&](lua_State* L) {
                // A load failure is raised as a Lua error, so a syntax error takes the same path
                // as an error raised while the code runs.
                if (luaL_loadstring(L, code.c_str()) != 0) {
                    lua_error(L);
                }
                lua_call(L, 0, 0);
            });
        } catch (const std::exception& e) {
            // The failure is logged and journaled and does not stop later events.
            Log::log("Lua event failed: %@", {e.what()});
            Journal::record("lua error", {e.what()});
        }
    } else if (event.kind == "quit") {
        application.terminate(nullptr);
    }
}

// An unset or empty VXSTANDIN_EVENTS means no script; a file that cannot be opened is logged, and
// only the command-line arguments are then used.
void EventScript::install(Application& application) {
    Parsed parsed;
    if (const char* path = std::getenv("VXSTANDIN_EVENTS"); path != nullptr && *path != '\0') {
        std::ifstream in(path);
        if (!in) {
            Log::log("Cannot read the event script %@", {path});
        } else {
            std::stringstream text;
            text << in.rdbuf();
            parsed = parse(text.str());
        }
    }
    for (const auto& line : parsed.errors) {
        Log::log("Skipping unreadable event line: %@", {line});
    }
    std::vector<std::string> launchUrls;
    for (const auto& argument : ProcessInfo::processInfo().standinArguments()) {
        // rfind(prefix, 0) == 0 tests for a prefix, and 15 and 14 are the prefix lengths, so
        // "--standin-open=/tmp/a" gives "/tmp/a".
        if (argument.rfind("--standin-open=", 0) == 0) {
            parsed.launchFiles.push_back(argument.substr(15));
        } else if (argument.rfind("--standin-url=", 0) == 0) {
            launchUrls.push_back(argument.substr(14));
        }
    }
    // The script's launch-open files come first, followed by the command-line ones.
    application.setLaunchFiles(parsed.launchFiles);
    // Launch URLs are performed right away, before the run loop turns, instead of being scheduled.
    for (const auto& url : launchUrls) {
        perform(application, Event{0, "url", {url}});
    }
    // Times count from the first turn of the event loop, so that everything the application set
    // up while launching (its own timers included) comes before an event of the same moment.
    RunLoop::main().perform([&application, events = std::move(parsed.events)] {
        for (const auto& event : events) {
            // Each event gets its own timer from this first turn, so script times are absolute,
            // not gaps between lines.
            auto delay = std::chrono::duration_cast<RunLoop::Duration>(std::chrono::duration<double>(event.at));
            // The event is copied into its timer, while the application is held only by reference
            // and must outlive every scheduled event.
            RunLoop::main().performAfterDelay(delay, [&application, event] {
                // An exception from one event is logged, and the remaining timers still fire.
                try {
                    perform(application, event);
                } catch (const std::exception& e) {
                    Log::log("Exception while handling the event %@: %@", {event.kind, e.what()});
                }
            });
        }
    });
}

}  // namespace platform
