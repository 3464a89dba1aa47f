#pragma once

#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

class Application;

// The application's answer to terminate: cancel, terminate now, or answer later through
// Application::replyToApplicationShouldTerminate (the platform's numbering 0, 1, 2).
enum class TerminateReply { Cancel = 0, Now = 1, Later = 2 };

// The application's delegate, created by name when the application launches. Every method has the
// platform's default, so a delegate overrides only what it handles.
//
// Threads: main thread only, like the application.
class ApplicationDelegate : public Object {
public:
    // Second phase of creation, run right after the constructor while the application launches.
    // False stands for an initialiser that gave nil: the application then has no delegate.
    virtual bool init() { return true; }

    virtual void applicationWillFinishLaunching(Application& application) {}
    virtual void applicationDidFinishLaunching(Application& application) {}
    // application:openFiles: the delegate answers the application with replyToOpenOrPrint.
    virtual void applicationOpenFiles(Application& application, const std::vector<std::string>& paths) {}
    virtual bool applicationShouldOpenUntitledFile(Application& application) { return true; }
    virtual bool applicationOpenUntitledFile(Application& application) { return false; }
    virtual TerminateReply applicationShouldTerminate(Application& application) { return TerminateReply::Now; }
    virtual void applicationWillTerminate(Application& application) {}
};

}  // namespace platform
